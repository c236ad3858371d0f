// calc_tick_future_ret_full: the tick-data account replay reporting a profit breakdown.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/calc_tick_future_ret_full.h"

namespace kestrel::expressions {

struct CalcTickFutureRetFullKwargs : equity::AccountKwargs {
  equity::SignalType signal_type = equity::SignalType::Absolute;
  equity::OpenPriceMethod open_price_method = equity::OpenPriceMethod::Average;
};
KESTREL_KWARGS_NAMED(CalcTickFutureRetFullKwargs, "TickFutureRetFullKwargs", init_cash, multiplier, c_rate, blowup,
                     commission_type, signal_type, open_price_method);

Column calc_tick_future_ret_full(Inputs inputs, const CalcTickFutureRetFullKwargs& kw) {
  const equity::AccountInputs columns(inputs, {"position", "bid", "ask"}, "calc_tick_future_ret_full");
  const equity::CalcTickFutureRetFullTerms terms{equity::account_terms<equity::TickAccountTerms>(kw), kw.signal_type,
                                                 kw.open_price_method};
  return equity::calc_tick_future_ret_full(columns.column(0), columns.column(1), columns.column(2), columns.flag(),
                                           terms);
}

}  // namespace kestrel::expressions

// The host must plan with the struct type, or a later expression on the result (a struct field,
// an unnest) would be planned against another type.
KESTREL_EXPRESSION(calc_tick_future_ret_full, kestrel::expressions::CalcTickFutureRetFullKwargs,
                   kestrel::expressions::calc_tick_future_ret_full,
                   (::kestrel::fixed_field<::kestrel::equity::profit_struct_type>))
