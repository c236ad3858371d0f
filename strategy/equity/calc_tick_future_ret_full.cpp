#include "strategy/equity/calc_tick_future_ret_full.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "strategy/equity/rows.h"
#include "strategy/equity/tick_costs.h"

namespace kestrel::equity {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The three field columns of the breakdown, filled one record per row.
struct ProfitColumns {
  Float64Result unrealized, realized, open_price;

  explicit ProfitColumns(int64_t n) : unrealized(n), realized(n), open_price(n) {}

  // A NaN equity or realised profit stays NaN (every later step adds to it), so a block that
  // ends on numbers wrote none in those two; the open price is NaN whenever the account is flat.
  void commit(int64_t count, double last_equity, double last_realized) {
    unrealized.commit(count, std::isnan(last_equity));
    realized.commit(count, std::isnan(last_realized));
    open_price.commit(count);
  }

  Column finish(int64_t n) {
    std::vector<OwnedArray> children;
    children.reserve(3);
    children.push_back(unrealized.finish_array());
    children.push_back(realized.finish_array());
    children.push_back(open_price.finish_array());
    std::vector<Buffer> validity;
    validity.emplace_back();  // a record is never null as a whole
    return single_chunk_column("profit", profit_struct_type(),
                               make_array(n, 0, std::move(validity), std::move(children)));
  }
};

// The account between blocks of rows.
struct FullAccount {
  double equity;
  double realized = 0.0;
  double open_price = kNaN;  // NaN while flat
  double lots = 0.0;         // signed: the last position traded
  double last_mid = kNaN;
  bool rolled = false;       // the previous complete tick had its flag set
};

// One loop per flag presence and open-price rule, so no tick branches on either. Each block's
// rows are written straight into the three results, and the account is copied into the block
// loop and back, so that it stays in registers across the rows.
template <bool kHasFlag, OpenPriceMethod kMethod>
Column replay(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag, const CalcTickFutureRetFullTerms& terms) {
  ProfitColumns out(n);
  FullAccount account{terms.account.init_cash};

  walk_row_blocks<kHasFlag>(n, columns, flag, [&](const RowBlock<3>& block) {
    // The terms are read into the block's own locals: a store into the results could otherwise
    // be taken to change them, and they would be read again on every row.
    const CostTerms cost = terms.account.cost;
    const double multiplier = cost.multiplier;
    const bool blowup = terms.account.blowup;
    const double start = terms.account.init_cash;
    double* const unrealized_out = out.unrealized.slots(block.count);
    double* const realized_out = out.realized.slots(block.count);
    double* const open_price_out = out.open_price.slots(block.count);
    const uint64_t complete = block.valid[0] & block.valid[1] & block.valid[2];
    double equity = account.equity, realized = account.realized, open_price = account.open_price;
    double lots = account.lots, last_mid = account.last_mid;
    bool rolled = account.rolled;
    for (int j = 0; j < block.count; ++j) {
      const auto record = [&](double u) {
        unrealized_out[j] = u;
        realized_out[j] = realized;
        open_price_out[j] = open_price;
      };
      if (!RowBlock<3>::bit(complete, j)) {
        record(equity - start);
        continue;
      }
      if (blowup && equity < 0.0) {
        record(0.0);
        continue;
      }
      const double v = block.values[0][j];
      const Quote quote = quote_of(block.values[1][j], block.values[2][j]);
      const bool roll = kHasFlag && block.rolls(j);

      if (kHasFlag && rolled && lots != 0.0) {
        // Reopen the holding in the new contract at the side's quote.
        open_price = lots > 0.0 ? quote.ask : quote.bid;
        equity -= roll_cost(cost, std::fabs(lots), quote);
        realized -= commission_part(cost, std::fabs(lots), open_price);
      }
      // Across a roll the previous mid belongs to the old contract: nothing is marked.
      if (lots != 0.0 && !std::isnan(last_mid) && !(kHasFlag && rolled)) {
        equity += lots * (quote.mid - last_mid) * multiplier;
      }
      // The record shows the tick's mark but not its own trade.
      record(equity - start);

      if (roll) {
        // The whole holding is closed in the old contract, even when the position stays. A flat
        // account has nothing to close: realising 0 lots against no open price would turn the
        // realised profit NaN for good.
        if (lots != 0.0) {
          const double price = lots > 0.0 ? quote.bid : quote.ask;
          realized += lots * (price - open_price) * multiplier;
          equity -= roll_cost(cost, std::fabs(lots), quote);
          realized -= commission_part(cost, std::fabs(lots), price);
        }
        open_price = kNaN;
        lots = v;
      } else if (v != lots) {
        const double delta = v - lots;
        const Fill fill = fill_for(delta, quote);
        const double p = fill.price;
        if (lots == 0.0) {
          open_price = p;  // opening from flat
        } else if (v == 0.0) {
          realized += lots * (p - open_price) * multiplier;  // closing to flat
          open_price = kNaN;
        } else if (sign_of(v) != sign_of(lots)) {
          realized += lots * (p - open_price) * multiplier;  // reversal: the whole old holding closes
          open_price = p;
        } else if (std::fabs(lots) > std::fabs(v)) {
          realized += (lots - v) * (p - open_price) * multiplier;  // reduction: the closed part
        } else if constexpr (kMethod == OpenPriceMethod::Average) {
          open_price = (std::fabs(lots) * open_price + std::fabs(delta) * p) / std::fabs(v);
        } else if constexpr (kMethod == OpenPriceMethod::Last) {
          open_price = p;
        }  // First keeps the open price of the first lots
        equity -= fill_cost(cost, std::fabs(delta), fill);
        realized -= commission_part(cost, std::fabs(delta), p);
        lots = v;
      }
      last_mid = quote.mid;
      rolled = roll;
    }
    account = FullAccount{equity, realized, open_price, lots, last_mid, rolled};
    out.commit(block.count, equity, realized);
  });
  return out.finish(n);
}

template <bool kHasFlag>
Column replay_flag(int64_t n, const ReplayColumns<3>& columns, const BoolView* flag,
                   const CalcTickFutureRetFullTerms& terms) {
  switch (terms.open_price_method) {
    case OpenPriceMethod::Average: return replay<kHasFlag, OpenPriceMethod::Average>(n, columns, flag, terms);
    case OpenPriceMethod::First: return replay<kHasFlag, OpenPriceMethod::First>(n, columns, flag, terms);
    case OpenPriceMethod::Last: return replay<kHasFlag, OpenPriceMethod::Last>(n, columns, flag, terms);
  }
  fault("unknown open price method");
}

}  // namespace

DataType profit_struct_type() {
  return struct_type({Field{"unrealized_profit", float64_type()}, Field{"realized_profit", float64_type()},
                      Field{"open_price", float64_type()}});
}

Column calc_tick_future_ret_full(const NumericView<double>& position, const NumericView<double>& bid,
                            const NumericView<double>& ask, const BoolView* flag,
                            const CalcTickFutureRetFullTerms& terms) {
  if (terms.signal_type != SignalType::Absolute && position.length > 0) fault("not yet implemented");
  const ReplayColumns<3> columns{&position, &bid, &ask};
  const int64_t n = shortest(columns, flag);
  if (flag != nullptr) return replay_flag<true>(n, columns, flag, terms);
  return replay_flag<false>(n, columns, flag, terms);
}

}  // namespace kestrel::equity
