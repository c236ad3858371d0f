/*
 * Builds the Bollinger position column in one band pass: rows are scored by rolling z-score, or,
 * without zscore, each non-null value is its own score.
 */
#include "strategy/strategies/boll.h"

namespace kestrel {

Column boll(const NumericView<double>& driving, const StrategyFilter* filter, const BollParams& kw) {
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, BollMachine(kw), [&](auto&& on_row) {
      if (kw.zscore) {
        walk_band_scores(view, rows, kw.window, kw.min_periods, on_row);
      } else {
        walk_unit_scores(view, rows, on_row);
      }
    });
  });
}

}  // namespace kestrel
