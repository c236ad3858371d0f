#include "strategy/sweep/segments.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kernels/cpu_variants.h"

namespace kestrel {
namespace {

constexpr double kNone = SegmentMark::kNone;

double& field(double* record, SegmentField f) { return record[static_cast<int>(f)]; }

}  // namespace

// Named, not internal: a function built in several CPU variants needs a name the loader can see.
namespace segment_sums {

// The returns' power sums about zero: their mean is small beside their spread, so the central
// moments made from them at the end lose next to nothing to cancellation. Four returns to an
// instruction, each lane summing its own (return k to lane k mod 4), joined in order.
struct PowerSums {
  double n = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0, shortfall = 0.0;
};

KESTREL_CPU_VARIANTS PowerSums power_sums_of(const double* v, int64_t m, double level) {
  using Lanes = double __attribute__((vector_size(32)));
  using Mask = int64_t __attribute__((vector_size(32)));
  // A known level, or 0 for the shortfall that is then not reported.
  const double floor = std::isnan(level) ? 0.0 : level;
  Lanes n{}, s1{}, s2{}, s3{}, s4{}, below{};
  const Lanes one{1.0, 1.0, 1.0, 1.0}, zero{};
  int64_t k = 1;
  for (; k + 4 <= m; k += 4) {
    const Lanes before{v[k - 1], v[k], v[k + 1], v[k + 2]};
    const Lanes after{v[k], v[k + 1], v[k + 2], v[k + 3]};
    const Mask ok = before > zero;
    // A pair whose earlier value is not above zero makes no return: its lanes add +0.0.
    const Lanes r = (Lanes)((Mask)(after / before - one) & ok);
    const Lanes r2 = r * r;
    n += (Lanes)((Mask)one & ok);
    s1 += r;
    s2 += r2;
    s3 += r2 * r;
    s4 += r2 * r2;
    const Lanes d = r - floor;
    const Lanes e = (Lanes)((Mask)d & (ok & (d < zero)));
    below += e * e;
  }
  PowerSums out{n[0], s1[0], s2[0], s3[0], s4[0], below[0]};
  for (; k < m; ++k) {
    if (!(v[k - 1] > 0.0)) continue;
    const double r = v[k] / v[k - 1] - 1.0, r2 = r * r, e = std::min(r - floor, 0.0);
    out.n += 1.0;
    out.s1 += r;
    out.s2 += r2;
    out.s3 += r2 * r;
    out.s4 += r2 * r2;
    out.shortfall += e * e;
  }
  for (int l = 1; l < 4; ++l) {
    out.n += n[l];
    out.s1 += s1[l];
    out.s2 += s2[l];
    out.s3 += s3[l];
    out.s4 += s4[l];
    out.shortfall += below[l];
  }
  return out;
}

}  // namespace segment_sums

using segment_sums::PowerSums;
using segment_sums::power_sums_of;

// The extremes and the deepest fall below a running peak in one pass (one division per stretch
// below the peak: every ratio of the stretch is at least its lowest value over the peak), then the
// returns' moments from their power sums.
void equity_fields(const double* v, int64_t m, double level, double* record) {
  using F = SegmentField;
  field(record, F::values) = static_cast<double>(m);
  for (const F f : {F::first, F::last, F::low, F::high, F::worst}) field(record, f) = kNone;
  if (m > 0) {
    double low = v[0], high = v[0], peak = v[0], stretch_low = 0.0, worst = 1.0;
    bool below = false;
    for (int64_t k = 1; k < m; ++k) {
      const double x = v[k];
      low = std::min(low, x);
      high = std::max(high, x);
      if (x >= peak) {
        if (below) worst = std::min(worst, stretch_low / peak);
        below = false;
        peak = x;
      } else {
        stretch_low = below ? std::min(stretch_low, x) : x;
        below = true;
      }
    }
    if (below) worst = std::min(worst, stretch_low / peak);
    field(record, F::first) = v[0];
    field(record, F::last) = v[m - 1];
    field(record, F::low) = low;
    field(record, F::high) = high;
    field(record, F::worst) = worst;
  }
  const PowerSums p = power_sums_of(v, m, level);
  const double count = p.n;
  const double mean = count > 0.0 ? p.s1 / count : kNone;
  field(record, F::returns) = count;
  field(record, F::mean) = mean;
  if (count > 0.0) {
    field(record, F::m2) = std::max(p.s2 - p.s1 * mean, 0.0);
    field(record, F::m3) = p.s3 - 3.0 * mean * p.s2 + 2.0 * count * mean * mean * mean;
    field(record, F::m4) = p.s4 - 4.0 * mean * p.s3 + 6.0 * mean * mean * p.s2 - 3.0 * count * mean * mean * mean * mean;
  } else {
    field(record, F::m2) = field(record, F::m3) = field(record, F::m4) = 0.0;
  }
  field(record, F::shortfall) = std::isnan(level) ? kNone : p.shortfall;
}

namespace {

double row_or_none(int64_t row) { return row < 0 ? kNone : static_cast<double>(row); }

}  // namespace

void position_fields(const SegmentMark& s, double* record) {
  using F = SegmentField;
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

void segment_records(const std::vector<SegmentMark>& marks, const double* values, double level, double* out) {
  for (const SegmentMark& s : marks) {
    equity_fields(values + s.value_start, s.value_end - s.value_start, level, out);
    position_fields(s, out);
    out += kSegmentFields;
  }
}

}  // namespace kestrel
