// The backtest statistics of one equity path and its positions, in one pass each, as
// kestrel.stats.summary defines them (python/kestrel/stats.py): the sweep computes them beside
// the replay instead of handing every path back to the host.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/dtype.h"

namespace kestrel {

struct SummaryTerms {
  std::optional<double> periods_per_year;  // absent: the years come from the time column
  double risk_free = 0.0;                  // annual
  std::optional<double> initial;           // absent: the first valid equity value
};

// One statistic: a value, or null (undefined).
template <class T>
struct Stat {
  bool valid = false;
  T value = T();
};

struct Summary {
  Stat<double> total_return, cagr, volatility, sharpe, sortino, max_drawdown;
  Stat<int64_t> max_drawdown_duration;  // rows, or nanoseconds with a time column
  Stat<double> calmar, exposure, turnover;
};

// The struct of one Summary per row: its fields in the order above, Float64 but the duration
// (Int64).
DataType summary_struct_type();

// A column of `rows` values read in place: value i is valid when bit i of `valid` is set (the bits
// from bit 0, as a fresh result or the sweep's own buffers have them; null: all valid).
struct SummaryColumn {
  const double* values;
  const uint8_t* valid;
  int64_t rows;

  bool at(int64_t i) const { return valid == nullptr || ((valid[i >> 3] >> (i & 7)) & 1); }
};

// The statistics of `equity` and `position` (the same rows); `time` (nanoseconds, null bits in
// `time_valid`) is read when given, and then sets the years unless periods_per_year is given.
// `scratch` is working space, reused from call to call.
Summary summarize(const SummaryColumn& equity, const SummaryColumn& position, const int64_t* time,
                  const uint8_t* time_valid, const SummaryTerms& terms, std::vector<double>& scratch);

}  // namespace kestrel
