// delay_boll: the delayed Bollinger strategy expression.
#include <cstdint>
#include <optional>
#include <tuple>

#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/delay_boll.h"

namespace kestrel::expressions {

// Decoded keywords: the five-value params tuple and min_periods are declared here, while
// long_signal, short_signal and close_signal come from BandSignalKwargs, as the KESTREL_KWARGS
// list names them.
struct DelayBollKwargs : BandSignalKwargs {
  // (window, open_width, stop_width, delay_width, chase_param)
  std::tuple<uint64_t, double, double, double, std::optional<double>> params;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(DelayBollKwargs, params, min_periods, long_signal, short_signal, close_signal);

DelayBollParams delay_boll_parameters(const DelayBollKwargs& kw) {
  // The binding follows the tuple's fixed order. chase_param and min_periods stay optional, so an
  // absent value reaches DelayBollParams empty.
  const auto& [window, open_width, stop_width, delay_width, chase_param] = kw.params;
  return DelayBollParams{window, open_width, stop_width, delay_width, chase_param, kw.min_periods,
      kw.long_signal, kw.short_signal, kw.close_signal};
}

}  // namespace kestrel::expressions

// The strategy and its sweep are registered with the same struct and converter.
KESTREL_STRATEGY(delay_boll, kestrel::expressions::DelayBollKwargs, kestrel::expressions::delay_boll_parameters)
KESTREL_SWEEP(delay_boll, kestrel::expressions::DelayBollKwargs, kestrel::expressions::delay_boll_parameters)
