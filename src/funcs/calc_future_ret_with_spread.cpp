// calc_future_ret_with_spread: the bar-data account replay with a per-bar spread column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/calc_future_ret_with_spread.h"

namespace kestrel::expressions {

// Like CalcFutureRetKwargs but with no slippage keyword. The spread arrives as a fourth input
// column instead.
struct CalcFutureRetWithSpreadKwargs : equity::AccountKwargs {
  double leverage = 0.0;
};
// The record is registered as FutureRetSpreadKwargs. Its keyword order must match the
// calc_future_ret_with_spread row of src/expressions.h.
KESTREL_KWARGS_NAMED(CalcFutureRetWithSpreadKwargs, "FutureRetSpreadKwargs", init_cash, multiplier, leverage, c_rate,
                     blowup, commission_type);

Column calc_future_ret_with_spread(Inputs inputs, const CalcFutureRetWithSpreadKwargs& kw) {
  // The four names give the input order read below: column(0) is the position, column(1) the open
  // price, column(2) the close price and column(3) the spread.
  const equity::AccountInputs columns(inputs, {"position", "open_price", "close_price", "spread"},
                                      "calc_future_ret_with_spread");
  // Unlike calc_future_ret, the bar account terms are passed on directly, with nothing wrapped
  // around them.
  const auto terms = equity::account_terms<equity::BarAccountTerms>(kw);
  return equity::calc_future_ret_with_spread(columns.column(0), columns.column(1), columns.column(2), columns.column(3),
                                             columns.flag(), terms);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(calc_future_ret_with_spread, kestrel::expressions::CalcFutureRetWithSpreadKwargs,
                   kestrel::expressions::calc_future_ret_with_spread, kestrel::float64_field)
