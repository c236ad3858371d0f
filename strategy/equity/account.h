// The pieces every account replay shares: the enumerations chosen by name in the keyword
// arguments, the sign rule, the trading-cost rule, lot sizing and the blow-up rule. The bar and
// tick replays build on these so that a cost or sizing rule is written once.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

namespace kestrel::equity {

// How `c_rate` applies: a fraction of the traded notional, or a fixed amount per lot.
enum class CommissionType : uint8_t { Percent, Absolute };

// How position values are read: a signed fraction of equity, or a signed number of lots.
enum class SignalType : uint8_t { Percent, Absolute };

// How the open price of a holding moves when it grows on the same side.
enum class OpenPriceMethod : uint8_t { Average, First, Last };

// Name parsers. Case does not matter, blanks do; an unknown name throws kestrel::Error with
// "invalid commission type", "invalid signal type" or "invalid open price method".
CommissionType parse_commission_type(std::string_view name);
SignalType parse_signal_type(std::string_view name);
OpenPriceMethod parse_open_price_method(std::string_view name);

// Direction factor: 1.0 with the sign bit of x, so +0.0 is long and -0.0 short; NaN stays NaN.
inline double sign_of(double x) { return std::isnan(x) ? std::numeric_limits<double>::quiet_NaN() : std::copysign(1.0, x); }

// Contract terms and commission shared by a whole replay.
struct CostTerms {
  CommissionType commission_type = CommissionType::Percent;
  double multiplier = 1.0;  // units of the underlying per lot
  double c_rate = 0.0;      // fraction of notional (Percent) or amount per lot (Absolute)
};

// Cost of trading q >= 0 lots at price p, paying s price units per unit of the underlying on
// top of the commission.
inline double trading_cost(const CostTerms& t, double q, double p, double s) {
  if (t.commission_type == CommissionType::Percent) return q * t.multiplier * (p * t.c_rate + s);
  return q * (t.c_rate + t.multiplier * s);
}

// Whole lots for a position value v (a signed fraction of equity) at price p: the count is
// rounded down and carries no sign. Bar data scales the equity by the leverage; tick data
// passes 1.0, which leaves the product unchanged bit for bit.
inline double lots_from_fraction(double v, double equity, double price, double multiplier, double leverage = 1.0) {
  return std::floor(std::fabs(v) * equity * leverage / (price * multiplier));
}

// Blow-up rule of the bar and tick equity replays: with `blowup` on, an account whose equity
// is at or below zero stops trading. A NaN equity compares false and keeps running.
inline bool blown_up(bool blowup, double equity) { return blowup && equity <= 0.0; }

}  // namespace kestrel::equity
