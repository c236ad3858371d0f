#include "strategy/sweep/segments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kestrel {
namespace {

constexpr double kNone = SegmentMark::kNone;

double& field(double* record, SegmentField f) { return record[static_cast<int>(f)]; }

// The equity side of a record: the values v[0, m) of one segment.
void equity_fields(const double* v, int64_t m, double level, double* record) {
  using F = SegmentField;
  field(record, F::values) = static_cast<double>(m);
  if (m == 0) {
    for (const F f : {F::first, F::last, F::low, F::high, F::worst}) field(record, f) = kNone;
  } else {
    double low = v[0], high = v[0], peak = v[0], worst = 1.0;
    for (int64_t k = 1; k < m; ++k) {
      const double x = v[k];
      low = std::min(low, x);
      high = std::max(high, x);
      if (x >= peak) {
        peak = x;
      } else {
        worst = std::min(worst, x / peak);
      }
    }
    field(record, F::first) = v[0];
    field(record, F::last) = v[m - 1];
    field(record, F::low) = low;
    field(record, F::high) = high;
    field(record, F::worst) = worst;
  }
  // The returns in two passes: their mean, then the powers of their deviations from it.
  int64_t n = 0;
  Sum total;
  for (int64_t k = 1; k < m; ++k) {
    if (v[k - 1] > 0.0) {
      total.add(v[k] / v[k - 1] - 1.0);
      ++n;
    }
  }
  const double mean = n > 0 ? total.value() / static_cast<double>(n) : kNone;
  Sum m2;
  double m3 = 0.0, m4 = 0.0, shortfall = 0.0;
  for (int64_t k = 1; k < m; ++k) {
    if (v[k - 1] > 0.0) {
      const double r = v[k] / v[k - 1] - 1.0;
      const double d = r - mean, d2 = d * d;
      m2.add(d2);
      m3 += d2 * d;
      m4 += d2 * d2;
      const double e = std::min(r - level, 0.0);
      shortfall += e * e;
    }
  }
  field(record, F::returns) = static_cast<double>(n);
  field(record, F::mean) = mean;
  field(record, F::m2) = m2.value();
  field(record, F::m3) = m3;
  field(record, F::m4) = m4;
  field(record, F::shortfall) = std::isnan(level) ? kNone : shortfall;
}

double row_or_none(int64_t row) { return row < 0 ? kNone : static_cast<double>(row); }

}  // namespace

void segment_records(const std::vector<SegmentMark>& marks, const double* values, double level, double* out) {
  using F = SegmentField;
  for (const SegmentMark& s : marks) {
    double* record = out;
    out += kSegmentFields;
    equity_fields(values + s.value_start, s.value_end - s.value_start, level, record);
    field(record, F::first_row) = row_or_none(s.first_row);
    field(record, F::last_row) = row_or_none(s.last_row);
    field(record, F::held) = static_cast<double>(s.held_end - s.held_start);
    field(record, F::exposed) = static_cast<double>(s.exposed_end - s.exposed_start);
    field(record, F::first_held) = s.first_held;
    field(record, F::first_held_row) = row_or_none(s.first_held_row);
    field(record, F::last_held) = s.last_held;
    field(record, F::last_held_row) = row_or_none(s.last_held_row);
    field(record, F::traded) = s.traded.value();
    field(record, F::join) = s.join;
  }
}

}  // namespace kestrel
