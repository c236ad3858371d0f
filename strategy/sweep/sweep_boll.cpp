#include "strategy/sweep/sweep_boll.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>

#include "core/parallel.h"

namespace kestrel {

// Row steps of a group of combinations from which they are spread over the pool.
constexpr int64_t kPooledRowSteps = int64_t{1} << 18;

namespace {

// What the scores of a combination depend on.
using ScoreKey = std::tuple<bool, uint64_t, std::optional<uint64_t>>;

ScoreKey score_key(const BollParams& p) {
  if (!p.zscore) return {false, 0, std::nullopt};
  return {true, p.window, p.min_periods};
}
ScoreKey score_key(const DelayBollParams& p) { return {true, p.window, p.min_periods}; }
ScoreKey score_key(const AutoBollParams& p) { return {true, p.window, p.min_periods}; }
ScoreKey score_key(const AutoTangqianParams& p) { return {true, p.window, p.min_periods}; }

// What a combination's machine keeps beside it: nothing for the plain band machines, the adaptive
// sizing for the sized one (the machine holds its address, so it stays in place for the pass).
struct NoSizing {};
NoSizing sizing_of(const BollParams&) { return {}; }
NoSizing sizing_of(const DelayBollParams&) { return {}; }
AdaptiveSizing sizing_of(const AutoBollParams& p) { return AdaptiveSizing(size_map(p.pos_map)); }
AdaptiveSizing sizing_of(const AutoTangqianParams& p) { return AdaptiveSizing(size_map(p.pos_map)); }

// The machine each strategy's combinations step.
BollMachine machine_of(const BollParams& p, NoSizing&) { return BollMachine(p); }
DelayBollMachine machine_of(const DelayBollParams& p, NoSizing&) { return DelayBollMachine(p); }
AutoBollMachine machine_of(const AutoBollParams& p, AdaptiveSizing& sizing) { return AutoBollMachine(p, sizing); }
AutoTangqianMachine machine_of(const AutoTangqianParams& p, AdaptiveSizing& sizing) {
  return AutoTangqianMachine(p, sizing);
}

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

  BarPrices(const NumericView<double>& o, const NumericView<double>& c, int64_t rows_)
      : rows(rows_), open(in_place(o, rows_, open_copy)), close(in_place(c, rows_, close_copy)),
        present(static_cast<std::size_t>(rows_)) {
    auto oc = o.cursor();
    auto cc = c.cursor();
    for (std::size_t i = 0; i < present.size(); ++i) {
      const Element a = oc.next(), b = cc.next();
      present[i] = a.valid && b.valid;
    }
  }

 private:
  // A column of one chunk is read where it lies; one of several is copied into `copy` once, so
  // that the replay, which reads it once per pass, indexes one array. A null row's value is
  // never read: `present` guards it.
  static const double* in_place(const NumericView<double>& view, int64_t rows, std::vector<double>& copy) {
    if (view.chunks.size() == 1 && view.chunks.front().length >= rows) return view.chunks.front().values;
    copy.resize(static_cast<std::size_t>(rows));
    auto cursor = view.cursor();
    for (double& v : copy) v = cursor.next().value;
    return copy.data();
  }
};

// The filter rows read once for every combination (empty without filters).
std::vector<FilterRow> filter_rows_of(const StrategyFilter* filter, int64_t rows) {
  std::vector<FilterRow> out;
  if (filter == nullptr) return out;
  out.resize(static_cast<std::size_t>(rows));
  FilterRows reader = filter->rows();
  for (FilterRow& f : out) f = reader.next();
  return out;
}

// Combinations of one score group replayed side by side in one pass over the rows: the scores and
// the prices are read once for all of them, and their chains of equity updates, independent,
// overlap.
constexpr int kLanes = 4;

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
                                       std::vector<double>* scratch, Summary* const* out) {
  const equity::CostTerms cost_terms = account.account.cost;
  const double slippage = account.slippage;
  const auto cost = [&](double lots, double price) { return equity::trading_cost(cost_terms, lots, price, slippage); };
  const int64_t rows = prices.rows;
  using Sizing = decltype(sizing_of(**params));
  struct Lane {
    decltype(machine_of(**params, std::declval<Sizing&>())) machine;
    equity::BarAccount<kBlowup> acc;
    SummaryPass pass;
    double held = 0.0;
  };
  // Built in place (returned as prvalues) and never moved: the machines hold their sizing's address.
  auto sizings = [&]<std::size_t... L>(std::index_sequence<L...>) {
    return std::array<Sizing, kCount>{sizing_of(*params[L])...};
  }(std::make_index_sequence<kCount>());
  // Copies whose addresses never escape the loop, so that their state can stay in registers.
  auto lanes = [&]<std::size_t... L>(std::index_sequence<L...>) {
    return std::array<Lane, kCount>{Lane{machine_of(*params[L], sizings[L]), equity::BarAccount<kBlowup>(account.account),
                                         SummaryPass(time.values, time.validity, scratch[L], rows), 0.0}...};
  }(std::make_index_sequence<kCount>());
  const FilterRow none{};
  for (int64_t i = 0; i < rows; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const bool scored = scores.scored[k], present = prices.present[k];
    const FilterRow& f = kFiltered ? filters[k] : none;
#pragma GCC unroll 4
    for (int l = 0; l < kCount; ++l) {
      Lane& lane = lanes[l];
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
  for (int l = 0; l < kCount; ++l) *out[l] = lanes[l].pass.finish(terms);
}

// Runs `count` (1 to kLanes) combinations side by side, with the blow-up rule or without, with the
// filter rows `filters` or without (null).
template <int kCount = kLanes, class Scores, class Params>
void run_lanes(std::size_t count, bool blowup, const Scores& scores, const FilterRow* filters,
               const Params* const* params, const BarPrices& prices, SweepTime time, const equity::CalcFutureRetTerms& account,
               const SummaryTerms& terms, std::vector<double>* scratch, Summary* const* out) {
  if constexpr (kCount > 1) {
    if (count < static_cast<std::size_t>(kCount)) {
      run_lanes<kCount - 1>(count, blowup, scores, filters, params, prices, time, account, terms, scratch, out);
      return;
    }
  }
  const auto run = [&]<bool kBlowup, bool kFiltered>() {
    run_combinations<kBlowup, kFiltered, kCount>(scores, filters, params, prices, time, account, terms, scratch, out);
  };
  if (blowup) {
    filters != nullptr ? run.template operator()<true, true>() : run.template operator()<true, false>();
  } else {
    filters != nullptr ? run.template operator()<false, true>() : run.template operator()<false, false>();
  }
}

}  // namespace

namespace {

// The scores against the rolling mean and deviation of `window` rows, or the price itself as the
// score (`zscore` false).
StoredScores band_scores(const NumericView<double>& price, bool zscore, uint64_t window,
                         std::optional<uint64_t> min_periods, int64_t rows) {
  StoredScores scores(rows);
  with_fastest_view(price, [&](const auto& view) {
    if (zscore) {
      walk_band_scores(view, rows, window, min_periods, scores.recorder());
    } else {
      walk_unit_scores(view, rows, scores.recorder());
    }
  });
  return scores;
}

}  // namespace

StoredScores scores_of(const NumericView<double>& price, const BollParams& p, int64_t rows) {
  return band_scores(price, p.zscore, p.window, p.min_periods, rows);
}

StoredScores scores_of(const NumericView<double>& price, const DelayBollParams& p, int64_t rows) {
  return band_scores(price, true, p.window, p.min_periods, rows);
}

StoredScores scores_of(const NumericView<double>& price, const AutoBollParams& p, int64_t rows) {
  return band_scores(price, true, p.window, p.min_periods, rows);
}

StoredChannel scores_of(const NumericView<double>& price, const AutoTangqianParams& p, int64_t rows) {
  StoredChannel channel(rows);
  with_fastest_view(price, [&](const auto& view) {
    walk_channel_scores(view, rows, p.window, p.min_periods, channel.recorder());
  });
  return channel;
}

namespace {

// The sweep of one band strategy's combinations (Params: its parameters).
template <class Params>
std::vector<Summary> sweep_band(const NumericView<double>& price, const NumericView<double>& open,
                                const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                const std::vector<Params>& combos, const equity::CalcFutureRetTerms& account,
                                const SummaryTerms& terms) {
  const int64_t rows = strategy_rows(std::min({price.length, open.length, close.length}), filter);
  const BarPrices prices(open, close, rows);
  const std::vector<FilterRow> filter_rows = filter_rows_of(filter, rows);
  const FilterRow* filters = filter == nullptr ? nullptr : filter_rows.data();
  std::vector<Summary> out(combos.size());
  // The combinations of each scoring, in order of first appearance.
  std::map<ScoreKey, std::vector<std::size_t>> groups;
  std::vector<ScoreKey> order;
  for (std::size_t k = 0; k < combos.size(); ++k) {
    auto [it, fresh] = groups.try_emplace(score_key(combos[k]));
    if (fresh) order.push_back(it->first);
    it->second.push_back(k);
  }
  // The working space of each task running at once (one buffer per lane), reused by the next
  // task: a deque keeps one in place while others are added.
  using Space = std::array<std::vector<double>, kLanes>;
  std::deque<Space> spaces;
  std::mutex spaces_lock;
  std::vector<std::size_t> free_spaces;
  for (const ScoreKey& key : order) {
    const auto scores = scores_of(price, combos[groups[key].front()], rows);
    const std::vector<std::size_t>& members = groups[key];
    // Task t runs the group's members from t * kLanes, kLanes of them (fewer in the last).
    const auto run_task = [&](int64_t task) {
      std::size_t slot;
      Space* space;
      {
        // The deque is read and grown under the lock only; a reference to one of its elements
        // stays valid while it grows.
        const std::lock_guard<std::mutex> hold(spaces_lock);
        if (free_spaces.empty()) {
          spaces.emplace_back();
          free_spaces.push_back(spaces.size() - 1);
        }
        slot = free_spaces.back();
        free_spaces.pop_back();
        space = &spaces[slot];
      }
      struct Release {
        std::mutex& lock;
        std::vector<std::size_t>& free;
        std::size_t slot;
        ~Release() {
          const std::lock_guard<std::mutex> hold(lock);
          free.push_back(slot);
        }
      } release{spaces_lock, free_spaces, slot};
      const auto first = static_cast<std::size_t>(task) * kLanes;
      const std::size_t count = std::min<std::size_t>(kLanes, members.size() - first);
      const Params* params[kLanes];
      Summary* results[kLanes];
      for (std::size_t l = 0; l < count; ++l) {
        params[l] = &combos[members[first + l]];
        results[l] = &out[members[first + l]];
      }
      run_lanes(count, account.account.blowup, scores, filters, params, prices, time, account, terms, space->data(),
                results);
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

}  // namespace

std::vector<Summary> sweep_boll(const NumericView<double>& price, const NumericView<double>& open,
                                const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                const std::vector<BollParams>& combos, const equity::CalcFutureRetTerms& account,
                                const SummaryTerms& terms) {
  return sweep_band(price, open, close, time, filter, combos, account, terms);
}

std::vector<Summary> sweep_delay_boll(const NumericView<double>& price, const NumericView<double>& open,
                                      const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                      const std::vector<DelayBollParams>& combos,
                                      const equity::CalcFutureRetTerms& account, const SummaryTerms& terms) {
  return sweep_band(price, open, close, time, filter, combos, account, terms);
}

std::vector<Summary> sweep_auto_boll(const NumericView<double>& price, const NumericView<double>& open,
                                     const NumericView<double>& close, SweepTime time, const StrategyFilter* filter,
                                     const std::vector<AutoBollParams>& combos,
                                     const equity::CalcFutureRetTerms& account, const SummaryTerms& terms) {
  return sweep_band(price, open, close, time, filter, combos, account, terms);
}

std::vector<Summary> sweep_auto_tangqian(const NumericView<double>& price, const NumericView<double>& open,
                                         const NumericView<double>& close, SweepTime time,
                                         const StrategyFilter* filter, const std::vector<AutoTangqianParams>& combos,
                                         const equity::CalcFutureRetTerms& account, const SummaryTerms& terms) {
  return sweep_band(price, open, close, time, filter, combos, account, terms);
}

}  // namespace kestrel
