// auto_tangqian: the Donchian-channel strategy expression.
#include <cstdint>
#include <optional>
#include <tuple>

#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/auto_tangqian.h"

namespace kestrel::expressions {

// Unlike AutoBollKwargs, this record has no delay_open flag. The three signal columns come from
// BandSignalKwargs.
struct AutoTangqianKwargs : BandSignalKwargs {
  std::tuple<uint64_t, double, double> params;  // (window, open_width, stop_width)
  std::optional<uint64_t> min_periods;
  std::optional<IntPosMap> pos_map;
};
// The record is registered under the name "AutoTangQiAnKwargs", not its C++ type name. The three
// inherited signal keywords come after the record's own.
KESTREL_KWARGS_NAMED(AutoTangqianKwargs, "AutoTangQiAnKwargs", params, min_periods, pos_map, long_signal, short_signal,
                     close_signal);

// params is unpacked by position into window, open_width and stop_width, which fill the first
// three AutoTangqianParams members in that order. The optional members are passed on unresolved.
AutoTangqianParams auto_tangqian_parameters(const AutoTangqianKwargs& kw) {
  const auto& [window, open_width, stop_width] = kw.params;
  return AutoTangqianParams{window, open_width, stop_width, kw.min_periods, kw.pos_map,
      kw.long_signal, kw.short_signal, kw.close_signal};
}

}  // namespace kestrel::expressions

KESTREL_STRATEGY(auto_tangqian, kestrel::expressions::AutoTangqianKwargs,
                 kestrel::expressions::auto_tangqian_parameters)
KESTREL_SWEEP(auto_tangqian, kestrel::expressions::AutoTangqianKwargs, kestrel::expressions::auto_tangqian_parameters)
