#include "strategy/equity/calc_tick_future_ret.h"

#include <cmath>
#include <limits>

#include "core/result.h"
#include "strategy/equity/rows.h"
#include "strategy/equity/tick_costs.h"

namespace kestrel::equity {
namespace {

// The account between blocks of rows.
struct TickAccount {
  double equity;
  double lots = 0.0;      // signed under Absolute; a count under Percent, direction sign(position)
  double position = 0.0;  // Percent: the position value `lots` was sized from
  double direction = 1.0; // Percent: sign_of(position), kept with it rather than worked out every tick
  double last_mid = std::numeric_limits<double>::quiet_NaN();
  bool rolled = false;    // the previous complete tick had its flag set
};

// One loop per signal type and flag presence, so no tick branches on either. Each block's rows
// are written straight into the result, and the account is copied into the block loop and back,
// so that it stays in registers across the rows.
template <SignalType kSignal, bool kHasFlag>
Column replay(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag, const CalcTickFutureRetTerms& terms) {
  Float64Result out(n);
  constexpr bool kLots = kSignal == SignalType::Absolute;
  TickAccount account{terms.account.init_cash};

  walk_row_blocks<kHasFlag>(n, columns, flag, [&](const RowBlock<3>& block) {
    // The terms are read into the block's own locals: a store into the result could otherwise
    // be taken to change them, and they would be read again on every row.
    const CostTerms cost = terms.account.cost;
    const double multiplier = cost.multiplier;
    const bool blowup = terms.account.blowup;
    double* slots = out.slots(block.count);
    const uint64_t complete = block.valid[0] & block.valid[1] & block.valid[2];
    double equity = account.equity, lots = account.lots, position = account.position;
    double direction = account.direction, last_mid = account.last_mid;
    bool rolled = account.rolled;
    for (int j = 0; j < block.count; ++j) {
      if (!RowBlock<3>::bit(complete, j)) {
        slots[j] = equity;
        continue;
      }
      if (blown_up(blowup, equity)) {
        slots[j] = 0.0;
        continue;
      }
      const double v = block.values[0][j];
      const Quote quote = quote_of(block.values[1][j], block.values[2][j]);
      const bool roll = kHasFlag && block.rolls(j);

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
          equity += (quote.mid - last_mid) * lots * direction * multiplier;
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
            const double delta = sign_of(v) * target - direction * lots;
            equity -= fill_cost(cost, std::fabs(delta), fill_for(delta, quote));
          }
          lots = target;
          position = v;
          direction = sign_of(v);
        }
      }
      last_mid = quote.mid;
      rolled = roll;
      slots[j] = equity;
    }
    account = TickAccount{equity, lots, position, direction, last_mid, rolled};
    // A NaN equity stays NaN (every later step adds to it), so a block that ends on a number
    // wrote none.
    out.commit(block.count, std::isnan(equity));
  });
  return out.finish("");
}

template <SignalType kSignal>
Column replay_signal(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag, const CalcTickFutureRetTerms& terms) {
  if (flag != nullptr) return replay<kSignal, true>(n, columns, flag, terms);
  return replay<kSignal, false>(n, columns, flag, terms);
}

}  // namespace

Column calc_tick_future_ret(const NumericView<double>& position, const NumericView<double>& bid,
                       const NumericView<double>& ask, const BoolView* flag, const CalcTickFutureRetTerms& terms) {
  const ReplayColumns<3> columns{&position, &bid, &ask};
  const int64_t n = shortest(columns, flag);
  if (terms.signal_type == SignalType::Absolute) return replay_signal<SignalType::Absolute>(n, columns, flag, terms);
  return replay_signal<SignalType::Percent>(n, columns, flag, terms);
}

}  // namespace kestrel::equity
