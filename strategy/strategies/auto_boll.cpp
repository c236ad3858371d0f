/*
 * Builds the adaptive Bollinger position column in one band pass, streaming the rolling z-scores
 * of the driving column into an AutoBollMachine sized by the position map.
 */
#include "strategy/strategies/auto_boll.h"

namespace kestrel {

Column auto_boll(const NumericView<double>& driving, const StrategyFilter* filter, const AutoBollParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, AutoBollMachine(p, sizing),
                     [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
