/*
 * Runs the shared bar replay over position, open and close, pricing each trade with the shared
 * trading-cost rule plus one fixed slippage.
 */
#include "strategy/equity/calc_future_ret.h"

#include "strategy/equity/bar_replay.h"

namespace kestrel::equity {

Column calc_future_ret(const NumericView<double>& position, const NumericView<double>& open,
                  const NumericView<double>& close, const BoolView* flag, const CalcFutureRetTerms& terms) {
  const CostTerms cost_terms = terms.account.cost;
  const double slippage = terms.slippage;
  return replay_bars(ReplayColumns<3>{&position, &open, &close}, flag, terms.account,
                     [&](const std::array<Element, 3>&, double lots, double price) {
                       // The row's cells go unused: a fixed slippage needs no column beyond the
                       // three the replay already reads.
                       return trading_cost(cost_terms, lots, price, slippage);
                     });
}

}  // namespace kestrel::equity
