// calc_tick_future_ret: the tick-data account replay of a position column.
#include <cstdint>

#include "src/adapters.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/equity/tick_future_ret.h"

namespace kestrel {

struct TickFutureRetKwargs {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
  equity::SignalType signal_type = equity::SignalType::Absolute;
};
KESTREL_KWARGS(TickFutureRetKwargs, init_cash, multiplier, c_rate, blowup, commission_type, signal_type);

Column calc_tick_future_ret(Inputs inputs, const TickFutureRetKwargs& kw) {
  const equity::AccountInputs columns =
      equity::cast_account_inputs(inputs, {"position", "bid", "ask"}, "calc_tick_future_ret");
  equity::TickFutureRetTerms terms;
  terms.account.init_cash = static_cast<double>(kw.init_cash);
  terms.account.blowup = kw.blowup;
  terms.account.cost = equity::CostTerms{kw.commission_type, kw.multiplier, kw.c_rate};
  terms.signal_type = kw.signal_type;

  std::optional<BoolView> flag;
  if (columns.flag) flag = read_bool(*columns.flag);
  return equity::tick_future_ret(read_float64(columns.required[0]), read_float64(columns.required[1]),
                                 read_float64(columns.required[2]), flag ? &*flag : nullptr, terms);
}

}  // namespace kestrel

KESTREL_EXPRESSION(calc_tick_future_ret, kestrel::TickFutureRetKwargs, kestrel::calc_tick_future_ret, kestrel::float64_field)
