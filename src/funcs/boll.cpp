// boll: the Bollinger-band strategy expression.
#include <cstdint>
#include <optional>
#include <tuple>

#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/boll.h"

namespace kestrel::expressions {

// Only the fourth element of params, exit_width, is optional. It reaches BollParams still as a
// std::optional, unlike window and the two required widths.
struct BollKwargs : BandSignalKwargs {
  // (window, open_width, stop_width, exit_width)
  std::tuple<uint64_t, double, double, std::optional<double>> params;
  std::optional<uint64_t> min_periods;
  bool delay_open = false;
  bool zscore = false;
};
KESTREL_KWARGS(BollKwargs, params, min_periods, delay_open, zscore, long_signal, short_signal, close_signal);

// Unpacks params by position into the first four BollParams members. It then passes min_periods,
// the two flags and the three inherited signals on unchanged.
BollParams boll_parameters(const BollKwargs& kw) {
  const auto& [window, open_width, stop_width, exit_width] = kw.params;
  return BollParams{window, open_width, stop_width, exit_width, kw.min_periods, kw.delay_open, kw.zscore,
      kw.long_signal, kw.short_signal, kw.close_signal};
}

}  // namespace kestrel::expressions

KESTREL_STRATEGY(boll, kestrel::expressions::BollKwargs, kestrel::expressions::boll_parameters)
KESTREL_SWEEP(boll, kestrel::expressions::BollKwargs, kestrel::expressions::boll_parameters)
