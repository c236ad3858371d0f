#include "strategy/to_trades.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <utility>

#include "core/parallel.h"
#include "core/result.h"
#include "strategy/change_rows.h"
#include "strategy/equity/rows.h"

namespace kestrel {

DataType trade_struct_type() {
  return struct_type({Field{"time", datetime_ns_type()}, Field{"side", string_view_type()},
                      Field{"price", float64_type()}, Field{"num", float64_type()}});
}

namespace {

int64_t walk_length(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time) {
  int64_t n = std::min(position.length, std::min(prices.sell.length, time.length));
  if (prices.buy) n = std::min(n, prices.buy->length);
  return n;
}

// 1 where a position trades against the one before it (neither is NaN and they differ).
inline int64_t changed(double value, double before) {
  return static_cast<int64_t>((value > before) | (value < before));
}

// A changing row: the row and the step of the position there, 16 bytes a trade against about 40
// bytes a trade of result.
struct Change {
  int64_t row;
  double step;
};

// Gathers the rows of [from, to) where the position trades, with the step of each: `last` is the
// position the first row trades against (the last non-null position before `from`, NaN if none).
// Reads the position only. NaN compares false with everything, so the first non-null position
// (and the first after a NaN) only sets the baseline.
void gather_changes(int64_t from, int64_t to, double last, const NumericView<double>& position,
                    ChangeList<Change>& changes) {
  for_each_position_run(position, from, to, [&](const PositionRun& r) {
    const int64_t first = r.first, run = r.length;
    const double* values = r.values;
    if (!r.has_nulls()) {
      // Without nulls each row trades against the row before it. A block of rows is
      // compared at once; a block with changes writes them from the bits of the comparison,
      // with no branch per row (one would be mispredicted at about every trade).
      if (changed(values[0], last) != 0) changes.push(Change{first, values[0] - last});
      last = values[run - 1];
      int64_t k = 1;
      static_assert(ChangeList<Change>::kBatch >= kCompareRows);
      for (; k + kCompareRows <= run; k += kCompareRows) {
        const unsigned bits = block_changes<NanChange::kUnchanged>(values, k);
        if (bits == 0) continue;
        const double* block = values + k;
        changes.keep(write_each_bit(bits, changes.batch(), [&](int j) {
          return Change{first + k + j, block[j] - block[j - 1]};
        }));
      }
      for (; k < run; ++k) {
        if (changed(values[k], values[k - 1]) != 0) changes.push(Change{first + k, values[k] - values[k - 1]});
      }
    } else {
      double prev = last;  // a local, out of the reach of the caller's writes
      for (int64_t k = 0; k < run; ++k) {
        if (!r.valid(k)) continue;
        const double value = values[k];
        if (changed(value, prev) != 0) changes.push(Change{first + k, value - prev});
        prev = value;
      }
      last = prev;
    }
  });
}

// The trade of `row`, whose position moved by `step` (value - before, never zero: a buy when
// positive), from the cells of the time, the sell price and the buy price (the sell side's with
// one price sequence). Its size is |step|, which is value - before for a buy and before - value
// for a sell, bit for bit (a difference and its negation round alike).
// With one price sequence (kPrices 1), both sides trade at its price.
template <int kPrices>
Trade trade_at(const RowCells<kPrices>& cells, int64_t row, double step) {
  const bool is_buy = step > 0.0;
  double price = cells.price_at(0, row);
  // Both sides' prices are read and one is kept (see pick).
  if constexpr (kPrices == 2) price = pick(is_buy, cells.price_at(1, row), price);
  // Times stay integers: nanoseconds since the epoch do not fit a double exactly.
  return Trade{cells.time_at(row), price, std::fabs(step), is_buy ? Side::Buy : Side::Sell, cells.has_time(row)};
}

// Writes trades [first, last) into `out`, reading their times and prices in place. runs(i, last)
// gives the changes from trade i on, as far as they are contiguous.
template <int kPrices, class Runs>
void fill_trades(TradeColumns::Writer& out, int64_t first, int64_t last, RowStretches<kPrices> stretches,
                 Runs&& runs) {
  // A local copy, whose fields no store into the result can alias, stays in registers.
  TradeColumns::Writer w = out;
  // Far enough ahead to cover a read from memory at a few nanoseconds a trade.
  for_each_in_stretches<16>(stretches, first, last, runs, [&](const RowCells<kPrices>& cells, const Change& c) {
    w.push(trade_at(cells, c.row, c.step));
  });
  out = w;
}

// The same with the buy side's own prices, when it has them.
template <class Runs>
void fill_trades(TradeColumns::Writer& out, int64_t first, int64_t last, const TradePrices& prices,
                 const NumericView<int64_t>& time, Runs&& runs) {
  if (prices.buy) {
    fill_trades(out, first, last, RowStretches<2>(time, {&prices.sell, &*prices.buy}), runs);
  } else {
    fill_trades(out, first, last, RowStretches<1>(time, {&prices.sell}), runs);
  }
}

}  // namespace

// One pass over the position finds the trades; the result is then allocated at its final size
// and filled from the rows that trade, reading only their times and prices. In two halves, both
// steps run on each half at once: the halves' changes are found apart (the second half's first
// row trades against the last position of the first), and each fills its own range of the result.
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time,
                 int64_t mid) {
  const int64_t n = walk_length(position, prices, time);
  const int parts = mid > 0 && mid < n ? 2 : 1;
  if (parts == 1) mid = n;
  ChangeList<Change> halves[2];
  parallel_for(parts, [&](int64_t half) {
    if (half == 0) {
      gather_changes(0, mid, std::numeric_limits<double>::quiet_NaN(), position, halves[0]);
    } else {
      // The second half's first row trades against the last non-null position before it, a NaN
      // included (it then only sets the baseline), or against none.
      const double before = last_position_before(
          position, mid, [](double) { return true; }, std::numeric_limits<double>::quiet_NaN());
      gather_changes(mid, n, before, position, halves[1]);
    }
  });
  const int64_t in_first = halves[0].size();
  const int64_t count = in_first + halves[1].size();
  TradeColumns out(count);
  const int64_t cut = parts == 2 ? count / 2 : count;
  TradeColumns::Writer ranges[2] = {out.range(0), out.range(cut)};
  parallel_for(parts, [&](int64_t k) {
    fill_trades(ranges[k], k == 0 ? 0 : cut, k == 0 ? cut : count, prices, time,
                [&](int64_t i, int64_t last) {
                  return i < in_first ? halves[0].run(i, std::min(last, in_first))
                                      : halves[1].run(i - in_first, last - in_first);
                });
  });
  out.take(ranges[0]);
  out.take(ranges[1]);
  return out.finish();
}

Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time) {
  return to_trades(position, prices, time, halfway_row(walk_length(position, prices, time)));
}

}  // namespace kestrel
