// calc_future_ret: the bar-data account replay of a position column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/calc_future_ret.h"

namespace kestrel::expressions {

// Adds leverage and slippage to the account keywords. init_cash, multiplier, c_rate, blowup and
// commission_type are inherited from AccountKwargs.
struct CalcFutureRetKwargs : equity::AccountKwargs {
  double leverage = 0.0;
  double slippage = 0.0;
};
// The listed order mixes inherited and own keywords. It must match the calc_future_ret row of
// src/expressions.h, not the member order.
KESTREL_KWARGS_NAMED(CalcFutureRetKwargs, "FutureRetKwargs", init_cash, multiplier, leverage, slippage, c_rate, blowup,
                     commission_type);

Column calc_future_ret(Inputs inputs, const CalcFutureRetKwargs& kw) {
  const equity::AccountInputs columns(inputs, {"position", "open_price", "close_price"}, "calc_future_ret");
  // Slippage stays outside the bar account terms and is carried beside them in CalcFutureRetTerms.
  const equity::CalcFutureRetTerms terms{equity::account_terms<equity::BarAccountTerms>(kw), kw.slippage};
  return equity::calc_future_ret(columns.column(0), columns.column(1), columns.column(2), columns.flag(), terms);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(calc_future_ret, kestrel::expressions::CalcFutureRetKwargs, kestrel::expressions::calc_future_ret,
                   kestrel::float64_field)
