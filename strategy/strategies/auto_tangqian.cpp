/*
 * Builds the Donchian-channel position column in one band pass, streaming each row's channel and
 * spread from walk_channel_scores into an AutoTangqianMachine sized by the position map.
 */
#include "strategy/strategies/auto_tangqian.h"

namespace kestrel {

Column auto_tangqian(const NumericView<double>& driving, const StrategyFilter* filter, const AutoTangqianParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, AutoTangqianMachine(p, sizing),
                     [&](auto&& on_row) { walk_channel_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
