// auto_boll: the adaptive Bollinger strategy expression.
#include <cstdint>
#include <optional>
#include <tuple>

#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/auto_boll.h"

namespace kestrel::expressions {

struct AutoBollKwargs : BandSignalKwargs {
  std::tuple<uint64_t, double, double> params;  // (window, open_width, stop_width)
  std::optional<uint64_t> min_periods;
  std::optional<IntPosMap> pos_map;
  bool delay_open = false;
};
// long_signal, short_signal and close_signal are not declared here. They are inherited from
// BandSignalKwargs and listed after the record's own keywords.
KESTREL_KWARGS(AutoBollKwargs, params, min_periods, pos_map, delay_open, long_signal, short_signal, close_signal);

// The tuple is unpacked by position, so params arrives as (window, open_width, stop_width) and
// fills the first three AutoBollParams members in that order. min_periods and pos_map pass through
// still optional.
AutoBollParams auto_boll_parameters(const AutoBollKwargs& kw) {
  const auto& [window, open_width, stop_width] = kw.params;
  return AutoBollParams{window, open_width, stop_width, kw.min_periods, kw.pos_map, kw.delay_open,
      kw.long_signal, kw.short_signal, kw.close_signal};
}

}  // namespace kestrel::expressions

KESTREL_STRATEGY(auto_boll, kestrel::expressions::AutoBollKwargs, kestrel::expressions::auto_boll_parameters)
KESTREL_SWEEP(auto_boll, kestrel::expressions::AutoBollKwargs, kestrel::expressions::auto_boll_parameters)
