/*
 * Checks that the delayed Bollinger widths nest, then builds the position column in one band pass
 * of rolling z-scores through a DelayBollMachine.
 */
#include "strategy/strategies/delay_boll.h"

#include "core/error.h"
#include "strategy/strategies/band.h"

namespace kestrel {

// Written as negations so that a NaN width fails its check.
void check_delay_boll_widths(const DelayBollParams& p) {
  // A NaN width makes a comparison false and so throws; equal widths throw too, since both tests
  // are strict.
  if (!(p.stop_width < p.delay_width && p.delay_width < p.open_width)) {
    throw Error("delay_width should be greater than stop_width and less than open_width");
  }
  if (p.chase_param && !(p.open_width < *p.chase_param)) throw Error("open_width should be less than chase_param");
}

Column delay_boll(const NumericView<double>& driving, const StrategyFilter* filter, const DelayBollParams& p) {
  // The widths are checked before with_strategy_inputs is called, so a bad width throws before any
  // input is walked.
  check_delay_boll_widths(p);
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, DelayBollMachine(p),
                     [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
