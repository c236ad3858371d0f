// The tick-data account replay that reports a profit breakdown per tick instead of the equity:
// profit marked to the mid, profit realised by closed lots net of commissions, and the open
// price of the holding.
#pragma once

#include "core/column.h"
#include "core/views.h"
#include "core/dtype.h"
#include "strategy/equity/account.h"
#include "strategy/equity/calc_tick_future_ret.h"

namespace kestrel::equity {

// The struct type of the breakdown: unrealized_profit, realized_profit, open_price (Float64).
DataType profit_struct_type();

struct CalcTickFutureRetFullTerms {
  TickAccountTerms account;
  SignalType signal_type = SignalType::Absolute;  // only lots (Absolute) are supported
  OpenPriceMethod open_price_method = OpenPriceMethod::Average;
};

// One struct chunk named "profit", one record per tick, each field null where NaN:
//   unrealized_profit  equity minus the starting cash, at the tick's mid, before its own trade
//   realized_profit    profit of closed lots minus commissions, before the tick's own trade
//   open_price         open price of the holding before the tick's own trade (null when flat)
// Fills, the roll and the null rules are those of calc_tick_future_ret; the blow-up rule stops the
// account once its equity is below 0. A Percent signal type on a non-empty position column is a
// fault (sizing from equity is not supported here).
Column calc_tick_future_ret_full(const NumericView<double>& position, const NumericView<double>& bid,
                            const NumericView<double>& ask, const BoolView* flag,
                            const CalcTickFutureRetFullTerms& terms);

}  // namespace kestrel::equity
