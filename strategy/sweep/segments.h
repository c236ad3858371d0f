// A path's statistics cut into segments of consecutive rows: from the records of its segments,
// the statistics of any run of consecutive segments (a walk-forward window, the blocks of a
// cross-validation split) are put together without reading the rows again, so that one sweep
// serves every window of every combination.
#pragma once

#include <cstdint>
#include <limits>
#include <vector>

#include "strategy/sweep/sum.h"

namespace kestrel {

// The fields of a segment's record, in order: X(name). Rows are row numbers of the path; a field
// that has no value (no valid equity or position in the segment) is NaN.
//   values: the valid equity values; first, last: the first and last of them, on rows
//   first_row and last_row; low, high: their least and greatest; worst: the least ratio of a value
//   to the greatest before it within the segment (1 when none is lower).
//   returns: the returns within the segment (both values in it, the earlier above zero); mean, m2,
//   m3, m4: their mean and the sums of their deviations from it to the 2nd, 3rd and 4th power;
//   shortfall: the sum of the squares of min(return - level, 0) (level: the per-period
//   risk-free rate, NaN where it is not known ahead of the windows).
//   held, exposed: the valid positions and those not 0; first_held, last_held: the first and the
//   last of them, on rows first_held_row and last_held_row; traded: the sum of the absolute
//   changes between consecutive valid positions up to the segment's last, counted from the last
//   valid position before the segment; join: that first change (0 when none precedes).
#define KESTREL_SEGMENT_FIELDS(X) \
  X(values)                       \
  X(first)                        \
  X(first_row)                    \
  X(last)                         \
  X(last_row)                     \
  X(low)                          \
  X(high)                         \
  X(worst)                        \
  X(returns)                      \
  X(mean)                         \
  X(m2)                           \
  X(m3)                           \
  X(m4)                           \
  X(shortfall)                    \
  X(held)                         \
  X(exposed)                      \
  X(first_held)                   \
  X(first_held_row)               \
  X(last_held)                    \
  X(last_held_row)                \
  X(traded)                       \
  X(join)

enum class SegmentField : int {
#define KESTREL_SEGMENT_ENUM(name) name,
  KESTREL_SEGMENT_FIELDS(KESTREL_SEGMENT_ENUM)
#undef KESTREL_SEGMENT_ENUM
};

constexpr int kSegmentFields = 0
#define KESTREL_SEGMENT_COUNT(name) +1
    KESTREL_SEGMENT_FIELDS(KESTREL_SEGMENT_COUNT)
#undef KESTREL_SEGMENT_COUNT
    ;

// What a summary pass notes of a segment as the rows go by; the rest comes from the valid equity
// values at the finish.
struct SegmentMark {
  static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();

  int64_t value_start = 0, held_start = 0, exposed_start = 0;  // the pass's counts at the cut
  int64_t value_end = 0, held_end = 0, exposed_end = 0;        // and at the next
  int64_t first_row = -1, last_row = -1;
  double first_held = kNone, last_held = kNone;
  int64_t first_held_row = -1, last_held_row = -1;
  double join = 0.0;
  Sum traded;
};

// The equity fields of a record (values to shortfall) from the segment's valid values v[0, m).
void equity_fields(const double* v, int64_t m, double level, double* record);

// The row and position fields of a record (first_row, last_row, held to join) from its mark.
void position_fields(const SegmentMark& mark, double* record);

// Writes the record of each segment of `marks` (kSegmentFields values each) to out: the segments'
// valid equity values are values[value_start, value_end) of each mark, and the shortfall is taken
// below `level`.
void segment_records(const std::vector<SegmentMark>& marks, const double* values, double level, double* out);

}  // namespace kestrel
