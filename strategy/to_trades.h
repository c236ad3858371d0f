// Trades from a position column: every change of position between consecutive rows is one
// trade, a buy for an increase and a sell for a decrease.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/result.h"
#include "core/views.h"
#include "strategy/change_rows.h"

namespace kestrel {

// The struct type of a trade list: time (Datetime[ns]), side (String), price, num (Float64).
DataType trade_struct_type();

enum class Side : uint8_t { Buy, Sell };

struct Trade {
  int64_t time;   // nanoseconds since the epoch (any value, the earliest instant included)
  double price;   // NaN when the fill price is null
  double num;     // size of the change, positive
  Side side;
  bool has_time;  // false when the row's time is null
};

// Fill prices: one sequence for both sides, or the sell side (a bid) with a separate buy side
// (an ask).
struct TradePrices {
  NumericView<double> sell;
  std::optional<NumericView<double>> buy;
};

// The trades realising `position`, in row order, as one struct chunk named "trade" (fields time,
// side, price, num; a null time and a NaN price or size are written as nulls). The first non-null
// position is the baseline and trades nothing; a null position is skipped; the walk stops at the
// shortest sequence. A first pass counts the trades, so each field is allocated once at its final
// size.
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time);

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
    std::vector<OwnedArray> children;
    children.reserve(4);
    children.push_back(time_.finish_array());
    children.push_back(label_array(rows_, std::move(views_)));
    children.push_back(price_.finish_array());
    children.push_back(num_.finish_array());
    std::vector<Buffer> validity;
    validity.emplace_back();  // no struct-level nulls
    return single_chunk_column("trade", trade_struct_type(),
                               make_array(rows_, 0, std::move(validity), std::move(children)));
  }

 private:
  // The side's labels, as views (see label_array).
  static constexpr std::size_t kViewBytes = kLabelViewBytes;
  static constexpr uint8_t kBuyView[kViewBytes] = {3, 0, 0, 0, 'b', 'u', 'y'};
  static constexpr uint8_t kSellView[kViewBytes] = {4, 0, 0, 0, 's', 'e', 'l', 'l'};

  int64_t rows_;
  int64_t row_ = 0;
  ResultBuilder<int64_t> time_;
  Float64Result price_, num_;
  Buffer views_;
};

}  // namespace kestrel
