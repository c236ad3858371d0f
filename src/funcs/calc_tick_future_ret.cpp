// calc_tick_future_ret: the tick-data account replay of a position column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/calc_tick_future_ret.h"

namespace kestrel::expressions {

// signal_type starts as Absolute. The keyword list below has no leverage keyword, unlike the
// bar-data replays.
struct CalcTickFutureRetKwargs : equity::AccountKwargs {
  equity::SignalType signal_type = equity::SignalType::Absolute;
};
KESTREL_KWARGS_NAMED(CalcTickFutureRetKwargs, "TickFutureRetKwargs", init_cash, multiplier, c_rate, blowup,
                     commission_type, signal_type);

Column calc_tick_future_ret(Inputs inputs, const CalcTickFutureRetKwargs& kw) {
  // Inputs are read in the order position, bid, ask, which matches column(0) through column(2)
  // below.
  const equity::AccountInputs columns(inputs, {"position", "bid", "ask"}, "calc_tick_future_ret");
  // The tick account terms are wrapped together with the signal type in CalcTickFutureRetTerms.
  const equity::CalcTickFutureRetTerms terms{equity::account_terms<equity::TickAccountTerms>(kw), kw.signal_type};
  return equity::calc_tick_future_ret(columns.column(0), columns.column(1), columns.column(2), columns.flag(), terms);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(calc_tick_future_ret, kestrel::expressions::CalcTickFutureRetKwargs,
                   kestrel::expressions::calc_tick_future_ret, kestrel::float64_field)
