#include "strategy/sweep/sweep_boll.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <tuple>

#include "strategy/sweep/run_tasks.h"

namespace kestrel {
namespace {

// What the scores of a combination depend on.
using ScoreKey = std::tuple<bool, uint64_t, std::optional<uint64_t>>;

ScoreKey score_key(const BollParams& p) {
  if (!p.zscore) return {false, 0, std::nullopt};
  return {true, p.window, p.min_periods};
}

// The buffers of one task, reused from combination to combination.
struct Lane {
  std::vector<double> held;       // the position held on each row: 0.0, then the strategy's, one row late
  std::vector<uint8_t> validity;  // held's validity bits, when a position is NaN
  std::vector<double> scratch;    // the summary's working space

  explicit Lane(int64_t rows)
      : held(static_cast<std::size_t>(rows) + 1), validity(static_cast<std::size_t>((rows + 7) / 8)) {}
};

Summary run_combination(const StoredScores& scores, const BollParams& p, const NumericView<double>& open,
                        const NumericView<double>& close, SweepTime time, const equity::CalcFutureRetTerms& account,
                        const SummaryTerms& terms, Lane& lane) {
  const auto rows = static_cast<int64_t>(lane.held.size()) - 1;
  // Decided at a row's close, held from the next row: the machine writes one slot late (its last
  // position, after the last row, falls in the spare slot).
  lane.held[0] = 0.0;
  scores.replay(BollMachine(p), lane.held.data() + 1);
  // A NaN position is a null, as the single strategy writes it; only a NaN signal makes one.
  const uint8_t* validity = nullptr;
  if (std::isnan(p.long_signal) || std::isnan(p.short_signal) || std::isnan(p.close_signal)) {
    std::fill(lane.validity.begin(), lane.validity.end(), uint8_t{0});
    for (int64_t i = 0; i < rows; ++i) {
      if (!std::isnan(lane.held[static_cast<std::size_t>(i)])) set_bit(lane.validity.data(), i);
    }
    validity = lane.validity.data();
  }
  NumericView<double> held;
  if (rows > 0) {
    held.chunks.emplace_back(lane.held.data(), validity, 0, rows);
    held.length = rows;
  }
  const Column equity_column = equity::calc_future_ret(held, open, close, nullptr, account);
  const NumericView<double> equity(equity_column);
  SummaryColumn e{nullptr, nullptr, 0};
  if (!equity.chunks.empty()) {
    const PrimitiveChunk<double>& c = equity.chunks.front();
    e = SummaryColumn{c.values, c.validity, c.length};
  }
  return summarize(e, SummaryColumn{lane.held.data(), validity, rows}, time.values, time.validity, terms,
                   lane.scratch);
}

}  // namespace

StoredScores scores_of(const NumericView<double>& price, const BollParams& p) {
  StoredScores scores(price.length);
  with_fastest_view(price, [&](const auto& view) {
    if (p.zscore) {
      walk_band_scores(view, price.length, p.window, p.min_periods, scores.recorder());
    } else {
      walk_unit_scores(view, price.length, scores.recorder());
    }
  });
  return scores;
}

std::vector<Summary> sweep_boll(const NumericView<double>& price, const NumericView<double>& open,
                                const NumericView<double>& close, SweepTime time, const std::vector<BollParams>& combos,
                                const equity::CalcFutureRetTerms& account, const SummaryTerms& terms) {
  const int64_t rows = price.length;
  std::vector<Summary> out(combos.size());
  // The combinations of each scoring, in order of first appearance.
  std::map<ScoreKey, std::vector<std::size_t>> groups;
  std::vector<ScoreKey> order;
  for (std::size_t k = 0; k < combos.size(); ++k) {
    auto [it, fresh] = groups.try_emplace(score_key(combos[k]));
    if (fresh) order.push_back(it->first);
    it->second.push_back(k);
  }
  // The buffers of each task running at once, reused by the next task: a deque keeps a lane in
  // place while others are added.
  std::deque<Lane> lanes;
  std::mutex lanes_lock;
  std::vector<std::size_t> free_lanes;
  for (const ScoreKey& key : order) {
    const StoredScores scores = scores_of(price, combos[groups[key].front()]);
    const std::vector<std::size_t>& members = groups[key];
    run_tasks(static_cast<int64_t>(members.size()), [&](int64_t task) {
      std::size_t slot;
      {
        const std::lock_guard<std::mutex> hold(lanes_lock);
        if (free_lanes.empty()) {
          lanes.emplace_back(rows);
          free_lanes.push_back(lanes.size() - 1);
        }
        slot = free_lanes.back();
        free_lanes.pop_back();
      }
      struct Release {
        std::mutex& lock;
        std::vector<std::size_t>& free;
        std::size_t slot;
        ~Release() {
          const std::lock_guard<std::mutex> hold(lock);
          free.push_back(slot);
        }
      } release{lanes_lock, free_lanes, slot};
      const std::size_t k = members[static_cast<std::size_t>(task)];
      out[k] = run_combination(scores, combos[k], open, close, time, account, terms, lanes[slot]);
    });
  }
  return out;
}

}  // namespace kestrel
