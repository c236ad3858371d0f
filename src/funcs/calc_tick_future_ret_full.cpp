// calc_tick_future_ret_full: the tick-data account replay reporting a profit breakdown.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/tick_future_ret_full.h"

namespace kestrel {

struct TickFutureRetFullKwargs {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
  equity::SignalType signal_type = equity::SignalType::Absolute;
  equity::OpenPriceMethod open_price_method = equity::OpenPriceMethod::Average;
};
KESTREL_KWARGS(TickFutureRetFullKwargs, init_cash, multiplier, c_rate, blowup, commission_type, signal_type,
               open_price_method);

Column calc_tick_future_ret_full(Inputs inputs, const TickFutureRetFullKwargs& kw) {
  const equity::AccountInputs columns =
      equity::cast_account_inputs(inputs, {"position", "bid", "ask"}, "calc_tick_future_ret_full");
  equity::TickFutureRetFullTerms terms;
  terms.account.init_cash = static_cast<double>(kw.init_cash);
  terms.account.blowup = kw.blowup;
  terms.account.cost = equity::CostTerms{kw.commission_type, kw.multiplier, kw.c_rate};
  terms.signal_type = kw.signal_type;
  terms.open_price_method = kw.open_price_method;

  std::optional<BoolView> flag;
  if (columns.flag) flag = read_bool(*columns.flag);
  return equity::tick_future_ret_full(read_float64(columns.required[0]), read_float64(columns.required[1]),
                                      read_float64(columns.required[2]), flag ? &*flag : nullptr, terms);
}

}  // namespace kestrel

// The host must plan with the struct type, or a later expression on the result (a struct field,
// an unnest) would be planned against another type.
KESTREL_EXPRESSION(calc_tick_future_ret_full, kestrel::TickFutureRetFullKwargs, kestrel::calc_tick_future_ret_full,
                   (::kestrel::fixed_field<::kestrel::equity::profit_struct_type>))
