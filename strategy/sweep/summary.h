// The backtest statistics of one equity path and its positions, in one pass each, as
// kestrel.stats.summary defines them (python/kestrel/stats.py): the sweep computes them beside
// the replay instead of handing every path back to the host.
#pragma once

#include <algorithm>
#include <cmath>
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

// The statistics of a summary, in kestrel.stats.summary's order (python/kestrel/stats.py,
// SUMMARY_STATISTICS, which a test holds equal to these names): X(name, value type). The Summary
// record, its struct type and the sweep's output columns are all made from this one list.
// max_drawdown_duration counts rows, or nanoseconds with a time column.
#define KESTREL_SUMMARY_STATISTICS(X) \
  X(total_return, double)             \
  X(cagr, double)                     \
  X(volatility, double)               \
  X(sharpe, double)                   \
  X(sortino, double)                  \
  X(max_drawdown, double)             \
  X(max_drawdown_duration, int64_t)   \
  X(calmar, double)                   \
  X(exposure, double)                 \
  X(turnover, double)

struct Summary {
#define KESTREL_SUMMARY_MEMBER(name, type) Stat<type> name;
  KESTREL_SUMMARY_STATISTICS(KESTREL_SUMMARY_MEMBER)
#undef KESTREL_SUMMARY_MEMBER
};

// The struct of one Summary per row: its fields in the order above, Float64 or Int64 as their
// value types.
DataType summary_struct_type();

// A column of `rows` values read in place: value i is valid when bit i of `valid` is set (the bits
// from bit 0, as a fresh result or the sweep's own buffers have them; null: all valid).
struct SummaryColumn {
  const double* values;
  const uint8_t* valid;
  int64_t rows;

  bool at(int64_t i) const { return valid == nullptr || ((valid[i >> 3] >> (i & 7)) & 1); }
};

// A compensated sum (Neumaier's): the host sums in pairs, and a plain running sum of a few hundred
// thousand returns of both signs would drift from it far more than the last bits. Once the running
// value is infinite or NaN (an infinite or NaN term, or an overflow) it stays so, and it is the sum,
// as the host's is: the carry, then made of inf - inf, is NaN and is left out.
class Sum {
 public:
  Sum() = default;
  // A sum carried on from its running value and carry.
  Sum(double sum, double carry) : sum_(sum), carry_(carry) {}

  void add(double x) {
    const double t = sum_ + x;
    const bool big = std::fabs(sum_) >= std::fabs(x);
    carry_ += big ? (sum_ - t) + x : (x - t) + sum_;
    sum_ = t;
  }
  void add(const Sum& other) {
    add(other.sum_);
    if (std::isfinite(other.sum_)) add(other.carry_);
  }
  double value() const { return std::isfinite(sum_) ? sum_ + carry_ : sum_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

// The statistics of one path fed row by row, in row order: the valid equity values through
// equity() and the valid positions through position() (the two may interleave), then finish().
// `time` (nanoseconds, null bits in `time_valid`; null: none) sets the years unless
// periods_per_year is given. `scratch` holds the valid values, which the finish turns into the
// returns in place (the spreads need their mean first; the divisions then run together, two to an
// instruction, away from the row loop).
class SummaryPass {
 public:
  SummaryPass(const int64_t* time, const uint8_t* time_valid, std::vector<double>& scratch, int64_t rows)
      : time_(time), time_valid_(time_valid) {
    scratch.resize(static_cast<std::size_t>(rows));
    values_ = scratch.data();
  }

  // A valid equity value x on row i. Every ratio to the running peak P of a stretch below it is at
  // least (lowest value of the stretch) / P, the same double (dividing by P > 0 keeps the order),
  // so one division per stretch finds the deepest.
  void equity(int64_t i, double x) {
    if (m_ == 0) {
      first_ = low_ = peak_ = x;
      first_row_ = i;
    } else {
      low_ = std::min(low_, x);
      if (x >= peak_) {
        // A new or equal peak: the stretch below the last one ends here.
        if (below_) {
          worst_ = std::min(worst_, stretch_low_ / peak_);
          stretch(m_, i);
        }
        peak_ = x;
        peak_k_ = m_;
        peak_row_ = i;
        below_ = false;
      } else {
        stretch_low_ = below_ ? std::min(stretch_low_, x) : x;
        below_ = true;
      }
    }
    values_[m_] = x;
    previous_ = x;
    last_row_ = i;
    ++m_;
  }

  // A valid position p on row i.
  void position(int64_t i, double p) {
    if (held_count_ == 0) {
      first_held_ = i;
    } else if (p != previous_held_) {
      // Most rows trade nothing, and adding 0 leaves the sum as it is.
      traded_.add(std::fabs(p - previous_held_));
    }
    exposed_ += p != 0.0;
    previous_held_ = p;
    last_held_ = i;
    ++held_count_;
  }

  Summary finish(const SummaryTerms& terms);

 private:
  Stat<int64_t> time_at(int64_t i) const {
    if (time_valid_ != nullptr && !((time_valid_[i >> 3] >> (i & 7)) & 1)) return {};
    return {true, time_[i]};
  }
  // A stretch below the last peak that ends at valid value to_k, row to_row.
  void stretch(int64_t to_k, int64_t to_row) {
    Stat<int64_t> d;
    if (time_ == nullptr) {
      d = {true, to_k - peak_k_};
    } else {
      const Stat<int64_t> a = time_at(peak_row_), b = time_at(to_row);
      if (a.valid && b.valid) d = {true, b.value - a.value};
    }
    if (d.valid && (!longest_.valid || d.value > longest_.value)) longest_ = d;
  }

  const int64_t* time_;
  const uint8_t* time_valid_;
  double* values_;
  int64_t m_ = 0, first_row_ = 0, last_row_ = 0;  // valid values, first and last rows
  double first_ = 0.0, previous_ = 0.0, low_ = 0.0;
  double peak_ = 0.0, stretch_low_ = 0.0, worst_ = 1.0;
  bool below_ = false;                // rows lie between the last peak and now
  int64_t peak_k_ = 0, peak_row_ = 0;  // the last peak's place among the valid values, and its row
  Stat<int64_t> longest_;
  Sum traded_;
  int64_t held_count_ = 0, exposed_ = 0, first_held_ = 0, last_held_ = 0;
  double previous_held_ = 0.0;
};

// The statistics of `equity` and `position` (the same rows); `time` (nanoseconds, null bits in
// `time_valid`) is read when given, and then sets the years unless periods_per_year is given.
// `scratch` is working space, reused from call to call.
Summary summarize(const SummaryColumn& equity, const SummaryColumn& position, const int64_t* time,
                  const uint8_t* time_valid, const SummaryTerms& terms, std::vector<double>& scratch);

}  // namespace kestrel
