// The bar-data account replay with a per-bar trading cost: a spread column takes the place of
// the fixed slippage, everything else is the bar replay of calc_future_ret.h.
#pragma once

#include "core/column.h"
#include "core/views.h"
#include "strategy/equity/account.h"
#include "strategy/equity/calc_future_ret.h"

namespace kestrel::equity {

// Cost of q lots traded at the open o of a bar whose spread cell is d (price units per unit of
// the underlying). A null spread charges the commission a second time in its place:
//   Percent:  q * multiplier * (o * c_rate + s),  s = d, or o * c_rate when d is null
//   Absolute: q * (c_rate + t),                   t = multiplier * d, or c_rate when d is null
// A NaN spread is a value: it makes the cost, and so the equity, NaN.
inline double spread_trading_cost(const CostTerms& t, double q, double o, Element d) {
  if (d.valid) return trading_cost(t, q, o, d.value);
  if (t.commission_type == CommissionType::Percent) return q * t.multiplier * (o * t.c_rate + o * t.c_rate);
  return q * (t.c_rate + t.c_rate);
}

// Equity after every bar, as calc_future_ret, with each trade charged by spread_trading_cost on
// that bar's spread. A null spread never makes a bar incomplete; the pass stops at the
// shortest column, the spread column included.
Column calc_future_ret_with_spread(const NumericView<double>& position, const NumericView<double>& open,
                             const NumericView<double>& close, const NumericView<double>& spread,
                             const BoolView* flag, const BarAccountTerms& terms);

}  // namespace kestrel::equity
