// calc_future_ret: the bar-data account replay of a position column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/future_ret.h"

namespace kestrel {

struct FutureRetKwargs {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double leverage = 0.0;
  double slippage = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
};
KESTREL_KWARGS(FutureRetKwargs, init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type);

Column calc_future_ret(Inputs inputs, const FutureRetKwargs& kw) {
  const equity::AccountInputs columns =
      equity::cast_account_inputs(inputs, {"position", "open_price", "close_price"}, "calc_future_ret");
  equity::FutureRetTerms terms;
  terms.account.init_cash = static_cast<double>(kw.init_cash);
  terms.account.leverage = kw.leverage;
  terms.account.blowup = kw.blowup;
  terms.account.cost = equity::CostTerms{kw.commission_type, kw.multiplier, kw.c_rate};
  terms.slippage = kw.slippage;

  std::optional<BoolView> flag;
  if (columns.flag) flag = read_bool(*columns.flag);
  return equity::future_ret(read_float64(columns.required[0]), read_float64(columns.required[1]),
                            read_float64(columns.required[2]), flag ? &*flag : nullptr, terms);
}

}  // namespace kestrel

KESTREL_EXPRESSION(calc_future_ret, kestrel::FutureRetKwargs, kestrel::calc_future_ret, kestrel::float64_field)
