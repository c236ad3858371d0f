#include "strategy/trade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "src/result.h"
#include "strategy/equity/rows.h"

namespace kestrel {

DataType trade_struct_type() {
  return struct_type({Field{"time", datetime_ns_type()}, Field{"side", string_view_type()},
                      Field{"price", float64_type()}, Field{"num", float64_type()}});
}

namespace {

int64_t walk_length(const NumericView<double>& position, const PriceVec& prices, const NumericView<int64_t>& time) {
  int64_t n = std::min(position.length, std::min(prices.sell.length, time.length));
  if (prices.buy) n = std::min(n, prices.buy->length);
  return n;
}

// Calls on_trade(Trade) for each trade of `position`, in row order, over its first n rows.
// NaN compares false with everything, so the first non-null position only sets the baseline.
template <class OnTrade>
void for_each_trade(int64_t n, const NumericView<double>& position, const PriceVec& prices,
                    const NumericView<int64_t>& time, OnTrade&& on_trade) {
  ChunkCursor<PrimitiveChunk<double>> pos_rows(position.chunks), sell_rows(prices.sell.chunks);
  // With one price sequence the buy side reads the sell side's chunks.
  ChunkCursor<PrimitiveChunk<double>> buy_rows(prices.buy ? prices.buy->chunks : prices.sell.chunks);
  ChunkCursor<PrimitiveChunk<int64_t>> time_rows(time.chunks);

  double last = std::numeric_limits<double>::quiet_NaN();
  equity::for_each_run(
      n,
      [&](int64_t, int64_t run) {
        const PrimitiveChunk<double>& v = pos_rows.chunk();
        const double* values = v.values + pos_rows.start();
        // Times stay integers: nanoseconds since the epoch do not fit a double exactly.
        const auto trade_at = [&](int64_t k, double value, double before) {
          const PrimitiveChunk<int64_t>& t = time_rows.chunk();
          const int64_t j = time_rows.start() + k;
          const bool buy = value > before;
          const ChunkCursor<PrimitiveChunk<double>>& rows = buy ? buy_rows : sell_rows;
          const int64_t p = rows.start() + k;
          const double price = rows.chunk().valid(p) ? rows.chunk().values[p] : std::nan("");
          on_trade(Trade{t.values[j], price, buy ? value - before : before - value, buy ? Side::Buy : Side::Sell,
                         t.valid(j)});
        };
        // Trades are rare next to rows: the common row is one comparison with the previous
        // position (kept in a local, out of the reach of the trade's writes), and a position
        // without nulls skips the validity test.
        double prev = last;
        if (v.validity == nullptr) {
          for (int64_t k = 0; k < run; ++k) {
            const double value = values[k];
            if (value > prev || value < prev) trade_at(k, value, prev);
            prev = value;
          }
        } else {
          const int64_t vs = pos_rows.start();
          for (int64_t k = 0; k < run; ++k) {
            if (!v.valid(vs + k)) continue;
            const double value = values[k];
            if (value > prev || value < prev) trade_at(k, value, prev);
            prev = value;
          }
        }
        last = prev;
      },
      pos_rows, sell_rows, buy_rows, time_rows);
}

// 1 where a position trades against the one before it (neither is NaN and they differ).
inline int64_t changed(double value, double before) {
  return static_cast<int64_t>((value > before) | (value < before));
}

// How many trades for_each_trade would report, reading the position only.
int64_t count_trades(int64_t n, const NumericView<double>& position) {
  ChunkCursor<PrimitiveChunk<double>> pos_rows(position.chunks);
  double last = std::numeric_limits<double>::quiet_NaN();
  int64_t count = 0;
  equity::for_each_run(
      n,
      [&](int64_t, int64_t run) {
        const PrimitiveChunk<double>& v = pos_rows.chunk();
        const double* values = v.values + pos_rows.start();
        int64_t changes = 0;
        if (v.validity == nullptr) {
          // Each row compares with the row before it, so the loop carries nothing and vectorises.
          changes = changed(values[0], last);
          for (int64_t k = 1; k < run; ++k) changes += changed(values[k], values[k - 1]);
          last = values[run - 1];
        } else {
          const int64_t vs = pos_rows.start();
          double prev = last;
          for (int64_t k = 0; k < run; ++k) {
            if (!v.valid(vs + k)) continue;
            changes += changed(values[k], prev);
            prev = values[k];
          }
          last = prev;
        }
        count += changes;
      },
      pos_rows);
  return count;
}

// The four children of a trade list, allocated once for `rows` trades and filled in order.
class TradeColumns {
 public:
  explicit TradeColumns(int64_t rows)
      : rows_(rows), time_(rows), price_(rows), num_(rows), views_(Buffer::uninitialized(static_cast<std::size_t>(rows) * kViewBytes)) {}

  void push(const Trade& t) {
    time_.push(t.has_time, t.time);
    std::memcpy(views_.data() + kViewBytes * static_cast<std::size_t>(row_), t.side == Side::Buy ? kBuyView : kSellView,
                kViewBytes);
    price_.push(t.price);
    num_.push(t.num);
    ++row_;
  }

  Column finish() {
    std::vector<Buffer> side_buffers;
    side_buffers.emplace_back();  // no validity: a side is never null
    side_buffers.push_back(std::move(views_));
    side_buffers.emplace_back(0);  // the sizes of the (no) data buffers
    std::vector<OwnedArray> children;
    children.reserve(4);
    children.push_back(time_.finish_array());
    children.push_back(make_array(rows_, 0, std::move(side_buffers)));
    children.push_back(price_.finish_array());
    children.push_back(num_.finish_array());
    std::vector<Buffer> validity;
    validity.emplace_back();  // no struct-level nulls
    return single_chunk_column("trade", trade_struct_type(),
                               make_array(rows_, 0, std::move(validity), std::move(children)));
  }

 private:
  // String views, never null: "buy" and "sell" fit inside the 16-byte view (length, then up to
  // 12 inline bytes, zero-padded), so the column needs no data buffer and the host takes it as it is.
  static constexpr std::size_t kViewBytes = 16;
  static constexpr uint8_t kBuyView[kViewBytes] = {3, 0, 0, 0, 'b', 'u', 'y'};
  static constexpr uint8_t kSellView[kViewBytes] = {4, 0, 0, 0, 's', 'e', 'l', 'l'};

  int64_t rows_;
  int64_t row_ = 0;
  ResultBuilder<int64_t> time_;
  Float64Result price_, num_;
  Buffer views_;
};

}  // namespace

std::vector<Trade> signal_to_trades(const NumericView<double>& position, const PriceVec& prices,
                                    const NumericView<int64_t>& time) {
  std::vector<Trade> trades;
  for_each_trade(walk_length(position, prices, time), position, prices, time,
                 [&](const Trade& t) { trades.push_back(t); });
  return trades;
}

Column trades_column(const NumericView<double>& position, const PriceVec& prices, const NumericView<int64_t>& time) {
  const int64_t n = walk_length(position, prices, time);
  TradeColumns out(count_trades(n, position));
  for_each_trade(n, position, prices, time, [&](const Trade& t) { out.push(t); });
  return out.finish();
}

Column trade_vec_to_series(const std::vector<Trade>& trades) {
  TradeColumns out(static_cast<int64_t>(trades.size()));
  for (const Trade& t : trades) out.push(t);
  return out.finish();
}

}  // namespace kestrel
