// Trades from a position column: every change of position between consecutive rows is one
// trade, a buy for an increase and a sell for a decrease.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/dtype.h"
#include "core/error.h"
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
//
// From `split_rows` rows on, the two passes each run in two halves, on two threads when the pool
// has them; without a count, from kTradeSplitRows when it has two. Measured on one core, the walk
// costs about 0.45 ns a row when almost nothing trades (0.5 ms for a million rows) and up to 4 ns
// a row when a tenth of the rows trade; a hand-off to another thread costs some 20 to 50 us. From
// 2^19 rows each half does at least some 120 us of work, well above the hand-off.
inline constexpr int64_t kTradeSplitRows = int64_t{1} << 19;
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time,
                 int64_t split_rows);
Column to_trades(const NumericView<double>& position, const TradePrices& prices, const NumericView<int64_t>& time);

// The four children of a trade list, allocated once for `rows` trades. Rows are written in
// order, by one writer for all of them (push) or by writers of disjoint ranges (range), which
// may run on different threads: a range starts at a multiple of 64 rows, so that no two writers
// share a word of validity bits.
class TradeColumns {
 public:
  explicit TradeColumns(int64_t rows)
      : rows_(rows),
        time_(rows, sizeof(int64_t)),
        price_(rows, sizeof(double)),
        num_(rows, sizeof(double)),
        views_(Buffer::uninitialized(static_cast<std::size_t>(rows) * kViewBytes)),
        writer_(range(0)) {}

  // Rows from `first` on (a multiple of 64), written in order until the next range's first row
  // or the last row. Its nulls count once it is handed back to take().
  class Writer {
   public:
    void push(const Trade& t) {
      const uint64_t bit = uint64_t{1} << (row_ & 63);
      time_[row_] = t.has_time ? t.time : 0;
      time_bits_ |= t.has_time ? bit : 0;
      // A NaN price or size is a null, whose stored value is 0.
      const bool has_price = !std::isnan(t.price), has_num = !std::isnan(t.num);
      price_[row_] = has_price ? t.price : 0.0;
      price_bits_ |= has_price ? bit : 0;
      num_[row_] = has_num ? t.num : 0.0;
      num_bits_ |= has_num ? bit : 0;
      std::memcpy(views_ + kViewBytes * static_cast<std::size_t>(row_), t.side == Side::Buy ? kBuyView : kSellView,
                  kViewBytes);
      if ((row_ & 63) == 63) seal(row_ >> 6, 64);
      ++row_;
    }

   private:
    friend class TradeColumns;
    Writer(TradeColumns& out, int64_t first)
        : time_(out.time_.data.as<int64_t>()),
          price_(out.price_.data.as<double>()),
          num_(out.num_.data.as<double>()),
          views_(out.views_.data()),
          time_words_(out.time_.validity.as<uint64_t>()),
          price_words_(out.price_.validity.as<uint64_t>()),
          num_words_(out.num_.validity.as<uint64_t>()),
          first_(first),
          row_(first) {}

    // Stores validity word `word`, of `count` rows, and counts its nulls.
    void seal(int64_t word, int count) {
      time_words_[word] = time_bits_;
      price_words_[word] = price_bits_;
      num_words_[word] = num_bits_;
      time_nulls_ += count - std::popcount(time_bits_);
      price_nulls_ += count - std::popcount(price_bits_);
      num_nulls_ += count - std::popcount(num_bits_);
      time_bits_ = price_bits_ = num_bits_ = 0;
    }

    int64_t* time_;
    double* price_;
    double* num_;
    uint8_t* views_;
    uint64_t* time_words_;
    uint64_t* price_words_;
    uint64_t* num_words_;
    int64_t first_;
    int64_t row_;
    uint64_t time_bits_ = 0, price_bits_ = 0, num_bits_ = 0;
    int64_t time_nulls_ = 0, price_nulls_ = 0, num_nulls_ = 0;
  };

  // A writer of the rows from `first` (a multiple of 64) on.
  Writer range(int64_t first) { return Writer(*this, first); }

  // Counts the nulls of a range once it is written (the range ending at the last row stores its
  // last, partial word of validity here).
  void take(Writer& w) {
    if ((w.row_ & 63) != 0 && w.row_ > w.first_) w.seal(w.row_ >> 6, static_cast<int>(w.row_ & 63));
    time_.nulls += w.time_nulls_;
    price_.nulls += w.price_nulls_;
    num_.nulls += w.num_nulls_;
    written_ += w.row_ - w.first_;
  }

  void push(const Trade& t) { writer_.push(t); }

  // The struct chunk; every row must have been written, by push() or by the ranges taken.
  Column finish() {
    take(writer_);
    ensure(written_ == rows_, "trade list finished before every row was written");
    std::vector<OwnedArray> children;
    children.reserve(4);
    children.push_back(time_.finish(rows_));
    children.push_back(label_array(rows_, std::move(views_)));
    children.push_back(price_.finish(rows_));
    children.push_back(num_.finish(rows_));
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
  Buffer views_;
  Writer writer_;  // the rows pushed through push(), from row 0
};

}  // namespace kestrel
