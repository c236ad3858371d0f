// What every strategy shares below its own state machine: the four Boolean filter columns read
// row by row, the driving column's fast view, the per-call variant switch, and the position
// column it writes.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/column.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

// One filter value: true, false or null.
struct FilterValue {
  bool valid = false;
  bool value = false;

  // Permission reading: true or null allows the side to open, false forbids it.
  bool permits() const { return !valid || value; }
  // Force reading: only a true value forces a close.
  bool forces() const { return valid && value; }
};

// The four filter values of one row, in input order.
struct FilterRow {
  FilterValue long_open;
  FilterValue long_stop;
  FilterValue short_open;
  FilterValue short_stop;
};

// Reads one Boolean column row by row across its chunks, in place. Each filter gets its own
// cursor because the chunk boundaries of the filters need not match each other or the driving
// column's.
class BitCursor {
 public:
  explicit BitCursor(const BoolView& view) : rows_(view.chunks) {}

  // The next row; call at most the column's length times.
  FilterValue next() {
    return rows_.next([](const BitChunk& c, int64_t i) { return FilterValue{c.valid(i), c.value(i)}; });
  }

 private:
  ChunkCursor<BitChunk> rows_;
};

// Yields the four filter values of each row together.
class FilterRows {
 public:
  FilterRows(const BoolView& long_open, const BoolView& long_stop, const BoolView& short_open,
             const BoolView& short_stop)
      : long_open_(long_open), long_stop_(long_stop), short_open_(short_open), short_stop_(short_stop) {}

  FilterRow next() { return FilterRow{long_open_.next(), long_stop_.next(), short_open_.next(), short_stop_.next()}; }

 private:
  BitCursor long_open_, long_stop_, short_open_, short_stop_;
};

// The rows of a call without filters: every permission holds and no force applies. As a separate
// type it lets a strategy's row loop be compiled without any filter reads.
struct NoFilterRows {
  FilterRow next() const { return FilterRow{}; }
};

// The four optional filter columns of a strategy call (`long_open`, `long_stop`, `short_open`,
// `short_stop`), borrowed from the inputs and read in place.
class StrategyFilter {
 public:
  // The columns in order long_open, long_stop, short_open, short_stop (see from_inputs).
  explicit StrategyFilter(std::array<BoolView, 4> columns) : columns_(std::move(columns)) {}

  // The row-by-row reading of the four columns.
  FilterRows rows() const { return FilterRows(columns_[0], columns_[1], columns_[2], columns_[3]); }

  // Rows all four columns have.
  int64_t length() const {
    return std::min({columns_[0].length, columns_[1].length, columns_[2].length, columns_[3].length});
  }

 private:
  std::array<BoolView, 4> columns_;
};

// Rows a strategy walks: the pass stops as soon as the driving column or a filter runs out.
inline int64_t strategy_rows(int64_t driving_length, const StrategyFilter* filter) {
  return filter == nullptr ? driving_length : std::min(driving_length, filter->length());
}

// Runs fn(rows) with the filter's row reader, or with NoFilterRows when there is no filter, so
// that the choice is made once per call rather than per row.
template <class Fn>
decltype(auto) with_filter_rows(const StrategyFilter* filter, Fn&& fn) {
  if (filter != nullptr) return fn(filter->rows());
  return fn(NoFilterRows{});
}

// Runs fn(view, rows, filter_rows) once per call with the driving column's fastest view and the
// filter reader (or NoFilterRows) chosen up front; `rows` is where the pass stops. Every strategy
// enters its pass through here. The engines are built for Float64 alone (the host widens any other
// numeric type once, see Float64View): a row loop per element type would build every strategy
// four times over for the little that the widening costs an Int32 or Float32 driver.
template <class Fn>
Column with_strategy_inputs(const NumericView<double>& driving, const StrategyFilter* filter, Fn&& fn) {
  const int64_t rows = strategy_rows(driving.length, filter);
  return with_fastest_view(driving, [&](const auto& view) {
    return with_filter_rows(filter, [&](auto filter_rows) { return fn(view, rows, filter_rows); });
  });
}

// The position column every strategy writes: Float64, one chunk, an empty name (the host plans
// with the declared field); a NaN position is written as null (validity bit 0, value 0.0).
using PositionColumn = Float64Result;

}  // namespace kestrel
