#include "strategy/trade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "src/result.h"
#include "strategy/equity/rows.h"

namespace kestrel {

DataType trade_struct_type() {
  return struct_type({Field{"time", datetime_ns_type()}, Field{"side", string_view_type()},
                      Field{"price", float64_type()}, Field{"num", float64_type()}});
}

std::vector<Trade> signal_to_trades(const NumericView<double>& position, const PriceVec& prices,
                                    const NumericView<int64_t>& time) {
  int64_t n = std::min(position.length, std::min(prices.sell.length, time.length));
  if (prices.buy) n = std::min(n, prices.buy->length);

  ChunkCursor<PrimitiveChunk<double>> pos_rows(position.chunks), sell_rows(prices.sell.chunks);
  // With one price sequence the buy side reads the sell side's chunks.
  ChunkCursor<PrimitiveChunk<double>> buy_rows(prices.buy ? prices.buy->chunks : prices.sell.chunks);
  ChunkCursor<PrimitiveChunk<int64_t>> time_rows(time.chunks);

  std::vector<Trade> trades;
  // NaN compares false with everything, so the first non-null position only sets the baseline.
  double last = std::numeric_limits<double>::quiet_NaN();
  equity::for_each_run(
      n,
      [&](int64_t, int64_t run) {
        const PrimitiveChunk<double>& v = pos_rows.chunk();
        const int64_t vs = pos_rows.start();
        // Times stay integers: nanoseconds since the epoch do not fit a double exactly.
        const auto time_at = [&](int64_t k) {
          const PrimitiveChunk<int64_t>& t = time_rows.chunk();
          const int64_t j = time_rows.start() + k;
          return std::pair<int64_t, bool>(t.values[j], t.valid(j));
        };
        const auto price_at = [](const ChunkCursor<PrimitiveChunk<double>>& rows, int64_t k) {
          const int64_t j = rows.start() + k;
          return rows.chunk().valid(j) ? rows.chunk().values[j] : std::nan("");
        };
        for (int64_t k = 0; k < run; ++k) {
          if (!v.valid(vs + k)) continue;
          const double value = v.values[vs + k];
          if (value > last) {
            const auto [when, has_time] = time_at(k);
            trades.push_back(Trade{when, price_at(buy_rows, k), value - last, Side::Buy, has_time});
          } else if (value < last) {
            const auto [when, has_time] = time_at(k);
            trades.push_back(Trade{when, price_at(sell_rows, k), last - value, Side::Sell, has_time});
          }
          last = value;
        }
      },
      pos_rows, sell_rows, buy_rows, time_rows);
  return trades;
}

// One pass over the records fills all four children.
Column trade_vec_to_series(const std::vector<Trade>& trades) {
  constexpr std::string_view kBuy = "buy", kSell = "sell";
  const auto n = static_cast<int64_t>(trades.size());
  const std::size_t rows = trades.size();
  ResultBuilder<int64_t> time(n);
  Float64Result price(n), num(n);
  // String views, never null: "buy" and "sell" fit inside the 16-byte view (length, then up to
  // 12 inline bytes), so the column needs no data buffer and the host takes it as it is.
  constexpr std::size_t kViewBytes = 16;
  Buffer views(rows * kViewBytes);
  uint8_t* view = views.data();

  for (int64_t i = 0; i < n; ++i) {
    const Trade& t = trades[static_cast<std::size_t>(i)];
    time.push(t.has_time, t.time);
    const std::string_view side = t.side == Side::Buy ? kBuy : kSell;
    const auto length = static_cast<int32_t>(side.size());
    std::memcpy(view + kViewBytes * static_cast<std::size_t>(i), &length, sizeof(length));
    std::memcpy(view + kViewBytes * static_cast<std::size_t>(i) + sizeof(length), side.data(), side.size());
    price.push(t.price);
    num.push(t.num);
  }

  std::vector<Buffer> side_buffers;
  side_buffers.emplace_back();  // no validity: a side is never null
  side_buffers.push_back(std::move(views));
  side_buffers.emplace_back(0);  // the sizes of the (no) data buffers
  std::vector<OwnedArray> children;
  children.reserve(4);
  children.push_back(time.finish_array());
  children.push_back(make_array(n, 0, std::move(side_buffers)));
  children.push_back(price.finish_array());
  children.push_back(num.finish_array());
  std::vector<Buffer> validity;
  validity.emplace_back();  // no struct-level nulls
  return single_chunk_column("trade", trade_struct_type(), make_array(n, 0, std::move(validity), std::move(children)));
}

}  // namespace kestrel
