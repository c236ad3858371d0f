// The tick-data account replay: a position column traded against bid and ask quotes, the
// account marked to the mid after every tick.
#pragma once

#include "core/column.h"
#include "core/views.h"
#include "strategy/equity/account.h"

namespace kestrel::equity {

struct TickAccountTerms {
  double init_cash = 0.0;
  bool blowup = false;
  CostTerms cost;
};

struct CalcTickFutureRetTerms {
  TickAccountTerms account;
  SignalType signal_type = SignalType::Absolute;
};

// Equity after every tick, in one chunk with an empty name; NaN equity is written as null.
// Buying fills at the ask and selling at the bid, each paying the half-spread against the mid.
// A position is a signed lot count (Absolute) or a signed fraction of equity sized into whole
// lots when it changes (Percent). `flag` marks the tick on which the contract is rolled: the
// holding is closed there and reopened, at the roll cost, on the next complete tick, without
// marking across the roll; a null flag reads as false. A tick missing its position, bid or ask
// repeats the equity and changes nothing. The pass stops at the shortest column.
Column calc_tick_future_ret(const NumericView<double>& position, const NumericView<double>& bid,
                       const NumericView<double>& ask, const BoolView* flag, const CalcTickFutureRetTerms& terms);

}  // namespace kestrel::equity
