// Trades from a position column: every change of position between consecutive rows is one
// trade, a buy for an increase and a sell for a decrease.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/views.h"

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
struct PriceVec {
  NumericView<double> sell;
  std::optional<NumericView<double>> buy;
};

// The trades realising `position`, in row order. The first non-null position is the baseline
// and trades nothing; a null position is skipped; the walk stops at the shortest sequence.
std::vector<Trade> signal_to_trades(const NumericView<double>& position, const PriceVec& prices,
                                    const NumericView<int64_t>& time);

// The trade list as one struct chunk named "trade" (fields time, side, price, num); a null
// time and NaN price or size are written as nulls.
Column trade_vec_to_series(const std::vector<Trade>& trades);

// The trades of `position` as trade_vec_to_series writes them, without the intermediate list: a
// first pass counts the trades, so each field is allocated once at its final size.
Column trades_column(const NumericView<double>& position, const PriceVec& prices, const NumericView<int64_t>& time);

}  // namespace kestrel
