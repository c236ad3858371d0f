// A grid of one strategy's combinations run in one call: each combination's positions (held from
// the next row), its account replay and its summary statistics. One engine for every strategy:
// what differs between them (the walk of the column, their machine, its sizing, their checks) is
// the SweepTraits beside each strategy's machine (strategy/strategies/sweep_traits.h).
// Combinations whose walks are the same (equal keys: a band strategy's window and min_periods,
// martingale's n ...) share one walk.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/parallel.h"
#include "core/views.h"
#include "strategy/equity/calc_future_ret.h"
#include "strategy/filter.h"
#include "strategy/strategies/sweep_traits.h"
#include "strategy/sweep/summary.h"

namespace kestrel {

// A time column as nanoseconds, read in place: value i and its validity bit (validity null: no
// nulls).
struct SweepTime {
  const int64_t* values = nullptr;
  const uint8_t* validity = nullptr;
};

// The rows at which every combination's path is cut into segments, whose records the sweep
// writes beside the summaries (strategy/sweep/segments.h): `cuts` ascending; with `on` unset, no
// records are made.
struct SweepSegments {
  bool on = false;
  std::vector<int64_t> cuts;

  std::size_t count() const { return cuts.size() + 1; }
};

namespace sweep_engine {

// Row steps of a group of combinations from which they are spread over the pool.
constexpr int64_t kPooledRowSteps = int64_t{1} << 18;

// Combinations of one score group replayed side by side in one pass over the rows: the scores and
// the prices are read once for all of them, and their chains of equity updates, independent,
// overlap.
constexpr int kLanes = 4;

// The account's prices for every combination: open and close of each row, and whether both are
// present.
class BarPrices {
  // Declared first: built before the pointers that may point into them.
  std::vector<double> open_copy, close_copy;

 public:
  int64_t rows;
  const double* open;
  const double* close;
  std::vector<uint8_t> present;

  BarPrices(const NumericView<double>& o, const NumericView<double>& c, int64_t rows_);

 private:
  // A column of one chunk is read where it lies; one of several is copied into `copy` once, so
  // that the replay, which reads it once per pass, indexes one array. A null row's value is
  // never read: `present` guards it.
  static const double* in_place(const NumericView<double>& view, int64_t rows, std::vector<double>& copy);
};

// The filter rows read once for every combination (empty without filters).
std::vector<FilterRow> filter_rows_of(const StrategyFilter* filter, int64_t rows);

// The working space of each task running at once (one buffer per lane), reused by the next task:
// a deque keeps one in place while others are added.
class Spaces {
 public:
  using Space = std::array<std::vector<double>, kLanes>;

  // A space no other task holds, until release(slot).
  std::pair<std::size_t, Space*> take();
  void release(std::size_t slot);

 private:
  std::deque<Space> spaces_;
  std::mutex lock_;
  std::vector<std::size_t> free_;
};

// Each combination of a pass, in one lane: the machine's position after row i - 1 is held on row i
// (0.0 on the first; a NaN position is a null, as the single strategy writes it), the bar account
// replays it as equity::calc_future_ret does (a bar with the position, open and close all present
// trades and is marked, or outputs 0.0 once the account has blown up; any other repeats the
// equity; a NaN equity is a null), and both feed the summary. With kFiltered, row i's machines
// step with filters[i], as the single strategy steps with its filter row.
template <bool kBlowup, bool kFiltered, int kCount, class Scores, class Params>
[[gnu::flatten]] void run_combinations(const Scores& scores, const FilterRow* filters, const Params* const* params,
                                       const BarPrices& prices, SweepTime time,
                                       const equity::CalcFutureRetTerms& account, const SummaryTerms& terms,
                                       const SweepSegments& segments, std::vector<double>* scratch,
                                       Summary* const* out, double* const* records) {
  using Traits = SweepTraits<Params>;
  const equity::CostTerms cost_terms = account.account.cost;
  const double slippage = account.slippage;
  const auto cost = [&](double lots, double price) { return equity::trading_cost(cost_terms, lots, price, slippage); };
  const int64_t rows = prices.rows;
  using Sizing = decltype(Traits::sizing(**params));
  struct Lane {
    decltype(Traits::machine(**params, std::declval<Sizing&>())) machine;
    equity::BarAccount<kBlowup> acc;
    SummaryPass pass;
    double held = 0.0;
  };
  // Built in place (returned as prvalues) and never moved: the machines hold their sizing's address.
  auto sizings = [&]<std::size_t... L>(std::index_sequence<L...>) {
    return std::array<Sizing, kCount>{Traits::sizing(*params[L])...};
  }(std::make_index_sequence<kCount>());
  // Copies whose addresses never escape the loop, so that their state can stay in registers.
  auto lanes = [&]<std::size_t... L>(std::index_sequence<L...>) {
    return std::array<Lane, kCount>{Lane{Traits::machine(*params[L], sizings[L]),
                                         equity::BarAccount<kBlowup>(account.account),
                                         SummaryPass(time.values, time.validity, scratch[L], rows), 0.0}...};
  }(std::make_index_sequence<kCount>());
  if (segments.on) {
    for (Lane& lane : lanes) lane.pass.cut_at(segments.cuts.data(), segments.cuts.size());
  }
  const FilterRow none{};
  for (int64_t i = 0; i < rows; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const bool scored = scores.scored[k], present = prices.present[k];
    const FilterRow& f = kFiltered ? filters[k] : none;
#pragma GCC unroll 4
    for (int l = 0; l < kCount; ++l) {
      Lane& lane = lanes[l];
      lane.pass.row(i);
      if (scored) scores.step(lane.machine, k, f);
      const double held = lane.held;
      const bool held_valid = !std::isnan(held);
      double e;
      if (held_valid && present) {
        e = lane.acc.halted() ? 0.0 : lane.acc.complete_bar(held, prices.open[k], prices.close[k], false, cost);
      } else {
        e = lane.acc.equity();
      }
      if (!std::isnan(e)) lane.pass.equity(i, e);
      if (held_valid) lane.pass.position(i, held);
      lane.held = lane.machine.position();
    }
  }
  for (int l = 0; l < kCount; ++l) *out[l] = lanes[l].pass.finish(terms, segments.on ? records[l] : nullptr);
}

// Runs `count` (1 to kLanes) combinations side by side, with the blow-up rule or without, with the
// filter rows `filters` or without (null).
template <int kCount = kLanes, class Scores, class Params>
void run_lanes(std::size_t count, bool blowup, const Scores& scores, const FilterRow* filters,
               const Params* const* params, const BarPrices& prices, SweepTime time, const equity::CalcFutureRetTerms& account,
               const SummaryTerms& terms, const SweepSegments& segments, std::vector<double>* scratch,
               Summary* const* out, double* const* records) {
  if constexpr (kCount > 1) {
    if (count < static_cast<std::size_t>(kCount)) {
      run_lanes<kCount - 1>(count, blowup, scores, filters, params, prices, time, account, terms, segments, scratch,
                            out, records);
      return;
    }
  }
  const auto run = [&]<bool kBlowup, bool kFiltered>() {
    run_combinations<kBlowup, kFiltered, kCount>(scores, filters, params, prices, time, account, terms, segments,
                                                 scratch, out, records);
  };
  if (blowup) {
    filters != nullptr ? run.template operator()<true, true>() : run.template operator()<true, false>();
  } else {
    filters != nullptr ? run.template operator()<false, true>() : run.template operator()<false, false>();
  }
}

}  // namespace sweep_engine

// The summary of each combination of a strategy (Params: its parameters, with SweepTraits),
// in order. For each: the strategy's position on every row is held from the next row (0.0 on the
// first, null where the position is NaN), equity::calc_future_ret replays it on open and close
// with `account`, and summarize() reads both (with `time` when its values are given). The rows
// are those of price; open and close should have as many (the pass stops at the shortest). With
// `filter` (null: none), every combination steps with its rows as the single strategy with that
// filter does. The combinations must have passed SweepTraits<Params>::check. Combinations are
// spread over the threads Polars is allowed. With segments.on, `records` receives each
// combination's segment records in turn (segments.count() records of kSegmentFields values).
template <class Params>
std::vector<Summary> sweep_combinations(const NumericView<double>& price, const NumericView<double>& open,
                                        const NumericView<double>& close, SweepTime time,
                                        const StrategyFilter* filter, const std::vector<Params>& combos,
                                        const equity::CalcFutureRetTerms& account, const SummaryTerms& terms,
                                        const SweepSegments& segments = {}, std::vector<double>* records = nullptr) {
  using namespace sweep_engine;
  using Traits = SweepTraits<Params>;
  using Key = decltype(Traits::key(combos.front()));
  const int64_t rows = strategy_rows(std::min({price.length, open.length, close.length}), filter);
  const BarPrices prices(open, close, rows);
  const std::vector<FilterRow> filter_rows = filter_rows_of(filter, rows);
  const FilterRow* filters = filter == nullptr ? nullptr : filter_rows.data();
  std::vector<Summary> out(combos.size());
  const std::size_t record_size = segments.count() * kSegmentFields;
  if (segments.on) records->assign(combos.size() * record_size, 0.0);
  // The combinations of each scoring, in order of first appearance.
  std::map<Key, std::vector<std::size_t>> groups;
  std::vector<Key> order;
  for (std::size_t k = 0; k < combos.size(); ++k) {
    auto [it, fresh] = groups.try_emplace(Traits::key(combos[k]));
    if (fresh) order.push_back(it->first);
    it->second.push_back(k);
  }
  Spaces spaces;
  for (const Key& key : order) {
    const std::vector<std::size_t>& members = groups[key];
    const auto scores = Traits::scores(price, combos[members.front()], rows);
    // Task t runs the group's members from t * kLanes, kLanes of them (fewer in the last).
    const auto run_task = [&](int64_t task) {
      const auto [slot, space] = spaces.take();
      struct Release {
        Spaces& spaces;
        std::size_t slot;
        ~Release() { spaces.release(slot); }
      } release{spaces, slot};
      const auto first = static_cast<std::size_t>(task) * kLanes;
      const std::size_t count = std::min<std::size_t>(kLanes, members.size() - first);
      const Params* params[kLanes];
      Summary* results[kLanes];
      double* lane_records[kLanes] = {};
      for (std::size_t l = 0; l < count; ++l) {
        params[l] = &combos[members[first + l]];
        results[l] = &out[members[first + l]];
        if (segments.on) lane_records[l] = records->data() + members[first + l] * record_size;
      }
      run_lanes(count, account.account.blowup, scores, filters, params, prices, time, account, terms, segments,
                space->data(), results, lane_records);
    };
    // A combination costs about 10 ns a row: the pool's hand-off (tens of microseconds) pays
    // only from some hundreds of thousands of row steps, which also keeps the small groups of
    // a query's group_by or over() on the calling thread.
    const auto tasks = static_cast<int64_t>((members.size() + kLanes - 1) / kLanes);
    if (tasks > 1 && rows * static_cast<int64_t>(members.size()) >= kPooledRowSteps) {
      parallel_for(tasks, run_task);
    } else {
      for (int64_t task = 0; task < tasks; ++task) run_task(task);
    }
  }
  return out;
}

}  // namespace kestrel
