#include "strategy/equity/tick_future_ret.h"

#include <cmath>
#include <limits>

#include "src/result.h"
#include "strategy/equity/rows.h"
#include "strategy/equity/tick_costs.h"

namespace kestrel::equity {
namespace {

// One loop per signal type and flag presence, so no tick branches on either.
// The builder is local to the loop so that its state can stay in registers.
template <SignalType kSignal, bool kHasFlag>
Column replay(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag, const TickFutureRetTerms& terms) {
  Float64Result out(n);
  constexpr bool kLots = kSignal == SignalType::Absolute;
  const CostTerms cost = terms.account.cost;
  const double multiplier = cost.multiplier;
  const bool blowup = terms.account.blowup;
  double equity = terms.account.init_cash;
  double lots = 0.0;      // signed under Absolute; a count under Percent, direction sign(position)
  double position = 0.0;  // Percent: the position value `lots` was sized from
  double last_mid = std::numeric_limits<double>::quiet_NaN();
  bool rolled = false;    // the previous complete tick had its flag set

  walk_rows<kHasFlag>(n, columns, flag, [&](const std::array<Element, 3>& row, FlagCell cell) {
    if (!(row[0].valid && row[1].valid && row[2].valid)) {
      out.push(equity);
      return;
    }
    if (blown_up(blowup, equity)) {
      out.push(0.0);
      return;
    }
    const double v = row[0].value;
    const Quote quote = quote_of(row[1].value, row[2].value);
    const bool roll = kHasFlag && cell.valid && cell.value;

    if (kHasFlag && rolled && lots != 0.0) {
      // Reopen in the new contract what the roll closed.
      if constexpr (kLots) {
        equity -= roll_cost(cost, std::fabs(v), quote);
      } else {
        lots = std::floor(lots * last_mid / quote.mid);  // the old notional at the new price
        // A count sized from a negative equity is negative; rolling it still costs.
        equity -= roll_cost(cost, std::fabs(lots), quote);
      }
    }
    // Across a roll the previous mid belongs to the old contract: nothing is marked.
    if (lots != 0.0 && !std::isnan(last_mid) && !(kHasFlag && rolled)) {
      if constexpr (kLots) {
        equity += (quote.mid - last_mid) * lots * multiplier;
      } else {
        equity += (quote.mid - last_mid) * lots * sign_of(position) * multiplier;
      }
    }
    if constexpr (kLots) {
      // Exact comparison: -0.0 == 0.0 trades nothing, a NaN position trades every tick.
      if (v != lots || roll) {
        if (roll) {
          equity -= roll_cost(cost, std::fabs(lots), quote);  // the old holding is closed
        } else {
          const double delta = v - lots;
          equity -= fill_cost(cost, std::fabs(delta), fill_for(delta, quote));
        }
        lots = v;
      }
    } else {
      if (v != position || roll) {
        const double target = lots_from_fraction(v, equity, quote.mid, multiplier);
        if (roll) {
          equity -= roll_cost(cost, std::fabs(lots), quote);
        } else {
          const double delta = sign_of(v) * target - sign_of(position) * lots;
          equity -= fill_cost(cost, std::fabs(delta), fill_for(delta, quote));
        }
        lots = target;
        position = v;
      }
    }
    last_mid = quote.mid;
    rolled = roll;
    out.push(equity);
  });
  return out.finish("");
}

template <SignalType kSignal>
Column replay_signal(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag, const TickFutureRetTerms& terms) {
  if (flag != nullptr) return replay<kSignal, true>(n, columns, flag, terms);
  return replay<kSignal, false>(n, columns, flag, terms);
}

}  // namespace

Column tick_future_ret(const NumericView<double>& position, const NumericView<double>& bid,
                       const NumericView<double>& ask, const BoolView* flag, const TickFutureRetTerms& terms) {
  const ReplayColumns<3> columns{&position, &bid, &ask};
  const int64_t n = shortest(columns, flag);
  if (terms.signal_type == SignalType::Absolute) return replay_signal<SignalType::Absolute>(n, columns, flag, terms);
  return replay_signal<SignalType::Percent>(n, columns, flag, terms);
}

}  // namespace kestrel::equity
