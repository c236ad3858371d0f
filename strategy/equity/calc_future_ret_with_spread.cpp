/*
 * Runs the shared bar replay over position, open, close and spread, charging each trade through
 * spread_trading_cost with that row's spread cell in place of a fixed slippage.
 */
#include "strategy/equity/calc_future_ret_with_spread.h"

#include "strategy/equity/bar_replay.h"

namespace kestrel::equity {

Column calc_future_ret_with_spread(const NumericView<double>& position, const NumericView<double>& open,
                             const NumericView<double>& close, const NumericView<double>& spread,
                             const BoolView* flag, const BarAccountTerms& terms) {
  const CostTerms cost_terms = terms.cost;
  return replay_bars(ReplayColumns<4>{&position, &open, &close, &spread}, flag, terms,
                     [&](const std::array<Element, 4>& row, double lots, double price) {
                       // row[3] is the spread cell, passed whole so that a null spread reaches the
                       // commission fallback.
                       return spread_trading_cost(cost_terms, lots, price, row[3]);
                     });
}

}  // namespace kestrel::equity
