// calc_future_ret_with_spread: the bar-data account replay with a per-bar spread column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/future_ret_spread.h"

namespace kestrel {

struct FutureRetSpreadKwargs {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double leverage = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
};
KESTREL_KWARGS(FutureRetSpreadKwargs, init_cash, multiplier, leverage, c_rate, blowup, commission_type);

Column calc_future_ret_with_spread(Inputs inputs, const FutureRetSpreadKwargs& kw) {
  const equity::AccountInputs columns = equity::cast_account_inputs(
      inputs, {"position", "open_price", "close_price", "spread"}, "calc_future_ret_with_spread");
  equity::BarAccountTerms terms;
  terms.init_cash = static_cast<double>(kw.init_cash);
  terms.leverage = kw.leverage;
  terms.blowup = kw.blowup;
  terms.cost = equity::CostTerms{kw.commission_type, kw.multiplier, kw.c_rate};

  std::optional<BoolView> flag;
  if (columns.flag) flag = read_bool(*columns.flag);
  return equity::future_ret_with_spread(read_float64(columns.required[0]), read_float64(columns.required[1]),
                                        read_float64(columns.required[2]), read_float64(columns.required[3]),
                                        flag ? &*flag : nullptr, terms);
}

}  // namespace kestrel

KESTREL_EXPRESSION(calc_future_ret_with_spread, kestrel::FutureRetSpreadKwargs, kestrel::calc_future_ret_with_spread,
                   kestrel::float64_field)
