// The backtest statistics of one equity path and its positions, in one pass each, as
// kestrel.stats.summary defines them (python/kestrel/stats.py): the sweep computes them beside
// the replay instead of handing every path back to the host.
#pragma once

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/dtype.h"
#include "strategy/sweep/segments.h"
#include "strategy/sweep/sum.h"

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

  // Cuts the path into segments at the rows cuts[0, count) (ascending; a cut at or past the last
  // row makes an empty segment), whose records finish() writes. Called before the first row; the
  // caller then calls row(i) before each row's equity() and position().
  void cut_at(const int64_t* cuts, std::size_t count) {
    cuts_ = cuts;
    cut_count_ = count;
    next_cut_ = count > 0 ? cuts[0] : kNoCut;
    marks_.assign(1, SegmentMark{});
    mark_value_ = mark_held_ = 0;
  }

  void row(int64_t i) {
    while (i >= next_cut_) [[unlikely]] cut();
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
    if (m_ == mark_value_) [[unlikely]] {
      marks_.back().first_row = i;
      mark_value_ = -1;
    }
    values_[m_] = x;
    previous_ = x;
    last_row_ = i;
    ++m_;
  }

  // A valid position p on row i.
  void position(int64_t i, double p) {
    if (held_count_ == mark_held_) [[unlikely]] open_held(i, p);
    if (held_count_ == 0) {
      first_held_ = i;
    } else if (p != previous_held_) {
      // Most rows trade nothing, and adding 0 leaves the sum as it is.
      const double change = std::fabs(p - previous_held_);
      traded_.add(change);
      if (!marks_.empty()) marks_.back().traded.add(change);
    }
    exposed_ += p != 0.0;
    previous_held_ = p;
    last_held_ = i;
    ++held_count_;
  }

  // The statistics of the path. With cut_at(), the records of its segments are written to
  // `segments` first (kSegmentFields each, in order), before the finish turns the values into
  // returns.
  Summary finish(const SummaryTerms& terms, double* segments = nullptr);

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

  static constexpr int64_t kNoCut = INT64_MAX;

  // Closes the current segment at the next cut and opens the next.
  void cut() {
    close_segment();
    SegmentMark& s = marks_.emplace_back();
    s.value_start = m_;
    s.held_start = held_count_;
    s.exposed_start = exposed_;
    mark_value_ = m_;
    mark_held_ = held_count_;
    ++cut_index_;
    next_cut_ = cut_index_ < cut_count_ ? cuts_[cut_index_] : kNoCut;
  }
  void close_segment() {
    SegmentMark& s = marks_.back();
    s.value_end = m_;
    s.held_end = held_count_;
    s.exposed_end = exposed_;
    if (m_ > s.value_start) s.last_row = last_row_;
    if (held_count_ > s.held_start) {
      s.last_held = previous_held_;
      s.last_held_row = last_held_;
    }
  }
  // The segment's first valid position p, on row i.
  void open_held(int64_t i, double p) {
    SegmentMark& s = marks_.back();
    s.first_held = p;
    s.first_held_row = i;
    if (held_count_ > 0) s.join = std::fabs(p - previous_held_);
    mark_held_ = -1;
  }

  const int64_t* time_;
  const uint8_t* time_valid_;
  // Segments (empty without cut_at): the cuts, the next, and the marks of the segments so far;
  // mark_value_ and mark_held_ are the counts at which a segment's first value and position are
  // due (-1 once seen).
  const int64_t* cuts_ = nullptr;
  std::size_t cut_count_ = 0, cut_index_ = 0;
  int64_t next_cut_ = kNoCut;
  std::vector<SegmentMark> marks_;
  int64_t mark_value_ = -1, mark_held_ = -1;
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
