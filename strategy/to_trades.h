// Trades from a position column: every change of position between consecutive rows is one
// trade, a buy for an increase and a sell for a decrease.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/error.h"
#include "core/result.h"
#include "core/views.h"
#include "strategy/change_rows.h"

namespace kestrel {

// The struct type of a trade list: time (Datetime[ns]), side (String), price, num (Float64).
DataType trade_struct_type();

// The side of a trade, also the index of its label.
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
// size. Both passes run in two halves at once from kHalvesFromRows rows on, when the pool has two
// threads.
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time);

// The same trades, bit for bit, found in two halves, the second from row `mid` (0 < mid < the
// shortest length), on two threads when the pool has them; in one walk for any other `mid`.
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time,
                 int64_t mid);

// The four children of a trade list, allocated once for `rows` trades. Rows are written in
// order, by one writer for all of them (push) or by writers of consecutive ranges (range), which
// may run on different threads.
class TradeColumns {
 public:
  explicit TradeColumns(int64_t rows)
      : rows_(rows),
        time_(rows, sizeof(int64_t)),
        price_(rows, sizeof(double)),
        num_(rows, sizeof(double)),
        sides_(rows),
        writer_(range(0)) {}

  // Rows from `first` on, written in order until the next range's first row or the last row.
  // Its nulls count once it is handed back to take().
  class Writer {
   public:
    void push(const Trade& t) {
      const int64_t row = bits_.row();
      time_[row] = t.has_time ? t.time : 0;
      // A NaN price or size is a null, whose stored value is 0.
      const bool has_price = !std::isnan(t.price), has_num = !std::isnan(t.num);
      price_[row] = has_price ? t.price : 0.0;
      num_[row] = has_num ? t.num : 0.0;
      LabelBuilder::put(sides_, row, kSides, static_cast<std::size_t>(t.side));
      bits_.push({t.has_time, has_price, has_num});
    }

   private:
    friend class TradeColumns;
    Writer(TradeColumns& out, int64_t first)
        : time_(out.time_.data.as<int64_t>()),
          price_(out.price_.data.as<double>()),
          num_(out.num_.data.as<double>()),
          sides_(out.sides_.views()),
          bits_({out.time_.validity.as<uint64_t>(), out.price_.validity.as<uint64_t>(),
                 out.num_.validity.as<uint64_t>()},
                first),
          first_(first) {}

    int64_t* time_;
    double* price_;
    double* num_;
    uint8_t* sides_;
    RangeBits<3> bits_;  // the validity of time, price and num
    int64_t first_;
  };

  // A writer of the rows from `first` on.
  Writer range(int64_t first) { return Writer(*this, first); }

  // Takes back a range once every range has ended, storing the validity words it shares and
  // counting its nulls.
  void take(Writer& w) {
    w.bits_.finish();
    time_.nulls += w.bits_.clear(0);
    price_.nulls += w.bits_.clear(1);
    num_.nulls += w.bits_.clear(2);
    written_ += w.bits_.row() - w.first_;
  }

  void push(const Trade& t) { writer_.push(t); }

  // The struct chunk; every row must have been written, by push() or by the ranges taken.
  Column finish() {
    take(writer_);
    ensure(written_ == rows_, "trade list finished before every row was written");
    std::vector<OwnedArray> children;
    children.reserve(4);
    children.push_back(time_.finish(rows_));
    children.push_back(sides_.finish_array());
    children.push_back(price_.finish(rows_));
    children.push_back(num_.finish(rows_));
    std::vector<Buffer> validity;
    validity.emplace_back();  // no struct-level nulls
    return single_chunk_column("trade", trade_struct_type(),
                               make_array(rows_, 0, std::move(validity), std::move(children)));
  }

 private:
  // The sides' labels, indexed by Side.
  static constexpr LabelSet<2> kSides{{"buy", "sell"}};

  // A fixed-width child: its validity words (zeroed, so the bits past the last row stay 0) and
  // values.
  struct Child {
    Child(int64_t rows, std::size_t width)
        : validity(static_cast<std::size_t>((rows + 63) / 64) * 8),
          data(Buffer::uninitialized(static_cast<std::size_t>(rows) * width)) {}
    OwnedArray finish(int64_t rows) {
      std::vector<Buffer> buffers;
      buffers.reserve(2);
      buffers.push_back(std::move(validity));
      buffers.push_back(std::move(data));
      return make_array(rows, nulls, std::move(buffers));
    }
    Buffer validity, data;
    int64_t nulls = 0;
  };

  int64_t rows_;
  int64_t written_ = 0;
  Child time_, price_, num_;
  LabelBuilder sides_;
  Writer writer_;  // the rows pushed through push(), from row 0
};

}  // namespace kestrel
