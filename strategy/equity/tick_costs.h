// What a trade costs on tick data: fills at the ask when buying and at the bid when selling,
// each paying the half-spread against the mid on top of the commission; a contract roll is
// charged at the mid with half the quoted spread.
#pragma once

#include "strategy/equity/account.h"

namespace kestrel::equity {

// One tick's quotes: bid b, ask a and the mid m = (b + a) * 0.5 the account is marked to.
struct Quote {
  double bid;
  double ask;
  double mid;
};

inline Quote quote_of(double bid, double ask) { return Quote{bid, ask, (bid + ask) * 0.5}; }

// Fill of a signed change `delta` of the holding: buying (delta > 0) lifts the ask, anything
// else (a NaN change included) hits the bid.
struct Fill {
  double price;
  double half_spread;  // distance from the mid to the fill price
};

inline Fill fill_for(double delta, const Quote& q) {
  if (delta > 0.0) return Fill{q.ask, q.ask - q.mid};
  return Fill{q.bid, q.mid - q.bid};
}

// Full cost of q >= 0 lots filled as `fill`: commission and half-spread.
inline double fill_cost(const CostTerms& t, double q, const Fill& fill) {
  return trading_cost(t, q, fill.price, fill.half_spread);
}

// Cost of closing or reopening q >= 0 lots across a roll: at the mid, with half the quoted spread.
inline double roll_cost(const CostTerms& t, double q, const Quote& quote) {
  return trading_cost(t, q, quote.mid, (quote.ask - quote.bid) * 0.5);
}

// The commission alone for q lots filled at price p (what realised profit is charged):
// Percent q * p * c_rate * multiplier, Absolute q * c_rate.
inline double commission_part(const CostTerms& t, double q, double p) {
  if (t.commission_type == CommissionType::Percent) return q * p * t.c_rate * t.multiplier;
  return q * t.c_rate;
}

}  // namespace kestrel::equity
