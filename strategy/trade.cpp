#include "strategy/trade.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string_view>
#include <utility>

#include "strategy/equity/rows.h"

namespace kestrel {

DataType trade_struct_type() {
  return struct_type({Field{"time", datetime_ns_type()}, Field{"side", string_type()},
                      Field{"price", float64_type()}, Field{"num", float64_type()}});
}

std::vector<Trade> signal_to_trades(const NumericView<double>& position, const PriceVec& prices,
                                    const NumericView<int64_t>& time) {
  int64_t n = std::min(position.length, std::min(prices.sell.length, time.length));
  if (prices.buy) n = std::min(n, prices.buy->length);

  using equity::RunCursor;
  RunCursor<PrimitiveChunk<double>> pos_rows(position.chunks), sell_rows(prices.sell.chunks);
  // With one price sequence the buy side reads the sell side's chunks.
  RunCursor<PrimitiveChunk<double>> buy_rows(prices.buy ? prices.buy->chunks : prices.sell.chunks);
  RunCursor<PrimitiveChunk<int64_t>> time_rows(time.chunks);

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
          return t.valid(j) ? t.values[j] : kNoTradeTime;
        };
        const auto price_at = [](const RunCursor<PrimitiveChunk<double>>& rows, int64_t k) {
          const int64_t j = rows.start() + k;
          return rows.chunk().valid(j) ? rows.chunk().values[j] : std::nan("");
        };
        for (int64_t k = 0; k < run; ++k) {
          if (!v.valid(vs + k)) continue;
          const double value = v.values[vs + k];
          if (value > last) {
            trades.push_back(Trade{time_at(k), price_at(buy_rows, k), value - last, Side::Buy});
          } else if (value < last) {
            trades.push_back(Trade{time_at(k), price_at(sell_rows, k), last - value, Side::Sell});
          }
          last = value;
        }
      },
      pos_rows, sell_rows, buy_rows, time_rows);
  return trades;
}

namespace {

std::vector<Buffer> buffers_of(Buffer first, Buffer second) {
  std::vector<Buffer> out;
  out.push_back(std::move(first));
  out.push_back(std::move(second));
  return out;
}

ArrowArray time_array(const std::vector<Trade>& trades) {
  const auto n = static_cast<int64_t>(trades.size());
  Buffer validity(static_cast<std::size_t>((n + 7) / 8));
  Buffer values(static_cast<std::size_t>(n) * sizeof(int64_t));
  int64_t* out = values.as<int64_t>();
  int64_t nulls = 0;
  for (int64_t i = 0; i < n; ++i) {
    const int64_t t = trades[static_cast<std::size_t>(i)].time;
    if (t == kNoTradeTime) {
      ++nulls;
      continue;
    }
    out[i] = t;
    set_bit(validity.data(), i);
  }
  return make_array(n, nulls, buffers_of(std::move(validity), std::move(values)));
}

// Large utf8: validity (none, a side is never null), 64-bit offsets, bytes.
ArrowArray side_array(const std::vector<Trade>& trades) {
  constexpr std::string_view kBuy = "buy", kSell = "sell";
  const auto n = static_cast<int64_t>(trades.size());
  Buffer offsets(static_cast<std::size_t>(n + 1) * sizeof(int64_t));
  int64_t* off = offsets.as<int64_t>();
  int64_t bytes = 0;
  for (int64_t i = 0; i < n; ++i) {
    bytes += trades[static_cast<std::size_t>(i)].side == Side::Buy ? kBuy.size() : kSell.size();
    off[i + 1] = bytes;
  }
  Buffer data(static_cast<std::size_t>(bytes));
  char* text = data.as<char>();
  for (int64_t i = 0; i < n; ++i) {
    const std::string_view side = trades[static_cast<std::size_t>(i)].side == Side::Buy ? kBuy : kSell;
    std::memcpy(text + off[i], side.data(), side.size());
  }
  std::vector<Buffer> buffers;
  buffers.emplace_back();
  buffers.push_back(std::move(offsets));
  buffers.push_back(std::move(data));
  return make_array(n, 0, std::move(buffers));
}

template <class Get>
ArrowArray float_array(const std::vector<Trade>& trades, Get get) {
  Float64Builder out(static_cast<int64_t>(trades.size()));
  for (std::size_t i = 0; i < trades.size(); ++i) out.set(static_cast<int64_t>(i), get(trades[i]));
  return out.finish_array();
}

}  // namespace

Column trade_vec_to_series(const std::vector<Trade>& trades) {
  std::vector<ArrowArray> children;
  children.reserve(4);
  children.push_back(time_array(trades));
  children.push_back(side_array(trades));
  children.push_back(float_array(trades, [](const Trade& t) { return t.price; }));
  children.push_back(float_array(trades, [](const Trade& t) { return t.num; }));
  std::vector<Buffer> validity;
  validity.emplace_back();  // no struct-level nulls
  ArrowArray array = make_array(static_cast<int64_t>(trades.size()), 0, std::move(validity), std::move(children));
  return single_chunk_column("trade", trade_struct_type(), array);
}

}  // namespace kestrel
