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

// The account's prices read once for every combination: open and close of each row, and whether
// both are present.
struct BarPrices {
  std::vector<double> open, close;
  std::vector<uint8_t> present;

  BarPrices(const NumericView<double>& o, const NumericView<double>& c, int64_t rows)
      : open(static_cast<std::size_t>(rows)), close(static_cast<std::size_t>(rows)), present(static_cast<std::size_t>(rows)) {
    auto oc = o.cursor();
    auto cc = c.cursor();
    for (std::size_t i = 0; i < open.size(); ++i) {
      const Element a = oc.next(), b = cc.next();
      open[i] = a.value;
      close[i] = b.value;
      present[i] = a.valid && b.valid;
    }
  }
};

// One combination in one pass over the rows: the machine's position after row i - 1 is held on
// row i (0.0 on the first; a NaN position is a null, as the single strategy writes it), the bar
// account replays it as equity::calc_future_ret does (a bar with the position, open and close
// all present trades and is marked, or outputs 0.0 once the account has blown up; any other
// repeats the equity; a NaN equity is a null), and both feed the summary.
template <bool kBlowup>
Summary run_combination(const StoredScores& scores, const BollParams& p, const BarPrices& prices, SweepTime time,
                        const equity::CalcFutureRetTerms& account, const SummaryTerms& terms,
                        std::vector<double>& scratch) {
  const equity::CostTerms cost_terms = account.account.cost;
  const double slippage = account.slippage;
  const auto cost = [&](double lots, double price) { return equity::trading_cost(cost_terms, lots, price, slippage); };
  equity::BarAccount<kBlowup> acc(account.account);
  SummaryPass pass(time.values, time.validity, scratch, static_cast<int64_t>(prices.open.size()));
  double held = 0.0;
  scores.replay(BollMachine(p), [&](int64_t i, double position) {
    const auto k = static_cast<std::size_t>(i);
    const bool held_valid = !std::isnan(held);
    double e;
    if (held_valid && prices.present[k]) {
      e = acc.halted() ? 0.0 : acc.complete_bar(held, prices.open[k], prices.close[k], false, cost);
    } else {
      e = acc.equity();
    }
    if (!std::isnan(e)) pass.equity(i, e);
    if (held_valid) pass.position(i, held);
    held = position;
  });
  return pass.finish(terms);
}

}  // namespace

StoredScores scores_of(const NumericView<double>& price, const BollParams& p, int64_t rows) {
  StoredScores scores(rows);
  with_fastest_view(price, [&](const auto& view) {
    if (p.zscore) {
      walk_band_scores(view, rows, p.window, p.min_periods, scores.recorder());
    } else {
      walk_unit_scores(view, rows, scores.recorder());
    }
  });
  return scores;
}

std::vector<Summary> sweep_boll(const NumericView<double>& price, const NumericView<double>& open,
                                const NumericView<double>& close, SweepTime time, const std::vector<BollParams>& combos,
                                const equity::CalcFutureRetTerms& account, const SummaryTerms& terms) {
  const int64_t rows = std::min({price.length, open.length, close.length});
  const BarPrices prices(open, close, rows);
  std::vector<Summary> out(combos.size());
  // The combinations of each scoring, in order of first appearance.
  std::map<ScoreKey, std::vector<std::size_t>> groups;
  std::vector<ScoreKey> order;
  for (std::size_t k = 0; k < combos.size(); ++k) {
    auto [it, fresh] = groups.try_emplace(score_key(combos[k]));
    if (fresh) order.push_back(it->first);
    it->second.push_back(k);
  }
  // The working space of each task running at once, reused by the next task: a deque keeps one
  // in place while others are added.
  std::deque<std::vector<double>> lanes;
  std::mutex lanes_lock;
  std::vector<std::size_t> free_lanes;
  for (const ScoreKey& key : order) {
    const StoredScores scores = scores_of(price, combos[groups[key].front()], rows);
    const std::vector<std::size_t>& members = groups[key];
    run_tasks(static_cast<int64_t>(members.size()), [&](int64_t task) {
      std::size_t slot;
      {
        const std::lock_guard<std::mutex> hold(lanes_lock);
        if (free_lanes.empty()) {
          lanes.emplace_back();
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
      out[k] = account.account.blowup
                   ? run_combination<true>(scores, combos[k], prices, time, account, terms, lanes[slot])
                   : run_combination<false>(scores, combos[k], prices, time, account, terms, lanes[slot]);
    });
  }
  return out;
}

}  // namespace kestrel
