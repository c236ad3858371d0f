#include "strategy/sweep/summary.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/cpu_variants.h"

namespace kestrel {
namespace {

constexpr double kNsPerYear = 365.25 * 86'400 * 1'000'000'000;

// Four compensated sums side by side, each lane giving the same bits as Sum::add, so that the sums
// of the finish run four values to an instruction where the CPU has AVX2 (two at a time without).
// Sum::add takes the rounding error of s + x from the larger term (Fast2Sum); here it comes from
// Knuth's TwoSum, which needs no comparison or select. Both give the rounding error exactly (it is
// representable, and unique), and neither gives -0.0, so the carry is the same double; they can
// differ only in which NaN a sum that overflows ends with.
using Lanes = double __attribute__((vector_size(32)));
using LaneMask = int64_t __attribute__((vector_size(32)));

struct SumLanes {
  Lanes sum{}, carry{};

  void add(const Lanes& x) {
    const Lanes t = sum + x;
    const Lanes x_part = t - sum;
    const Lanes sum_part = t - x_part;
    carry += (sum - sum_part) + (x - x_part);
    sum = t;
  }
  Sum lane(int j) const { return Sum(sum[j], carry[j]); }
};

}  // namespace

namespace summary_sums {

// The returns of the valid values values[0, m) (value k over value k - 1, less 1, where value k - 1
// is above zero), written over values[0, n) in order, and their compensated sum over four
// independent sums (return j to sum j mod 4 while four remain, the rest to the first) so that
// their chains of additions overlap, joined in order. Returns n and the sum.
KESTREL_CPU_VARIANTS std::pair<int64_t, double> returns_of(double* values, int64_t m) {
  if (m < 2) return {0, 0.0};
  // Every value but the last above zero (the usual account): every pair makes a return, four to
  // an instruction. Each return is written over the value before its own, which has been read,
  // and the next value is still in place.
  LaneMask above{-1, -1, -1, -1};
  int64_t k = 0;
  for (; k + 5 <= m; k += 4) above &= Lanes{values[k], values[k + 1], values[k + 2], values[k + 3]} > 0.0;
  bool all_above = above[0] != 0 && above[1] != 0 && above[2] != 0 && above[3] != 0;
  for (; k + 1 < m; ++k) all_above &= values[k] > 0.0;
  int64_t n = 0;
  SumLanes lanes;
  if (all_above) {
    n = m - 1;
    int64_t j = 0;
    for (; j + 4 <= n; j += 4) {
      const Lanes before{values[j], values[j + 1], values[j + 2], values[j + 3]};
      const Lanes after{values[j + 1], values[j + 2], values[j + 3], values[j + 4]};
      const Lanes r = after / before - 1.0;
      for (int l = 0; l < 4; ++l) values[j + l] = r[l];
      lanes.add(r);
    }
    Sum total = lanes.lane(0);
    for (; j < n; ++j) {
      values[j] = values[j + 1] / values[j] - 1.0;
      total.add(values[j]);
    }
    for (int l = 1; l < 4; ++l) total.add(lanes.lane(l));
    return {n, total.value()};
  }
  double previous = values[0];
  for (int64_t i = 1; i < m; ++i) {
    const double x = values[i];
    if (previous > 0.0) values[n++] = x / previous - 1.0;
    previous = x;
  }
  int64_t j = 0;
  for (; j + 4 <= n; j += 4) lanes.add(Lanes{values[j], values[j + 1], values[j + 2], values[j + 3]});
  Sum total = lanes.lane(0);
  for (; j < n; ++j) total.add(values[j]);
  for (int l = 1; l < 4; ++l) total.add(lanes.lane(l));
  return {n, total.value()};
}

// The compensated sums of the squared deviations of returns[0, n) from `centre` and of the
// squared shortfalls below `level`, in one pass over two independent sums each (return k to sum
// k mod 2 while two remain, the last to the first), so that their chains of additions overlap.
// Lanes 0 and 1 hold the deviations' sums, 2 and 3 the shortfalls'.
KESTREL_CPU_VARIANTS std::pair<double, double> spread_sums(const double* returns, int64_t n, double centre,
                                                           double level) {
  const Lanes origin{centre, centre, level, level};
  const LaneMask shortfall{0, 0, -1, -1};
  SumLanes lanes;
  int64_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const Lanes d = Lanes{returns[k], returns[k + 1], returns[k], returns[k + 1]} - origin;
    // The shortfall is min(d, 0): +0.0 where 0 < d (its bits cleared), else d itself (a NaN stays).
    const Lanes e = (Lanes)((LaneMask)d & ~(shortfall & (Lanes{} < d)));
    lanes.add(e * e);
  }
  Sum squares = lanes.lane(0), below = lanes.lane(2);
  for (; k < n; ++k) {
    const double d = returns[k] - centre;
    squares.add(d * d);
    const double e = std::min(returns[k] - level, 0.0);
    below.add(e * e);
  }
  squares.add(lanes.lane(1));
  below.add(lanes.lane(3));
  return {squares.value(), below.value()};
}

// The sums of the cubes and fourth powers of the deviations of returns[0, n) from `centre`, over
// four independent sums each (return k to sum k mod 4 while four remain, the rest to the first),
// joined in order.
KESTREL_CPU_VARIANTS std::pair<double, double> power_sums(const double* returns, int64_t n, double centre) {
  Lanes cubes{}, fourths{};
  int64_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Lanes d = Lanes{returns[k], returns[k + 1], returns[k + 2], returns[k + 3]} - centre;
    const Lanes d2 = d * d;
    cubes += d2 * d;
    fourths += d2 * d2;
  }
  double c = cubes[0], f = fourths[0];
  for (; k < n; ++k) {
    const double d = returns[k] - centre, d2 = d * d;
    c += d2 * d;
    f += d2 * d2;
  }
  for (int l = 1; l < 4; ++l) {
    c += cubes[l];
    f += fourths[l];
  }
  return {c, f};
}

}  // namespace summary_sums

namespace {

using summary_sums::power_sums;
using summary_sums::returns_of;
using summary_sums::spread_sums;

// A value above zero as it is, else null.
Stat<double> positive(double x) { return x > 0.0 ? Stat<double>{true, x} : Stat<double>{}; }

// x / d, null where d is null or 0 (or x null).
Stat<double> over(Stat<double> x, Stat<double> d) {
  if (!x.valid || !d.valid || d.value == 0.0) return {};
  return {true, x.value / d.value};
}

// The years from row `first` to row `last`: null without a time column, when a time at either
// end is null, or when the span is no time.
Stat<double> span_years(int64_t first, int64_t last, const int64_t* time, const uint8_t* time_valid) {
  if (time == nullptr) return {};
  const auto valid = [&](int64_t i) { return time_valid == nullptr || ((time_valid[i >> 3] >> (i & 7)) & 1); };
  if (!valid(first) || !valid(last)) return {};
  return positive(static_cast<double>(time[last] - time[first]) / kNsPerYear);
}

}  // namespace

DataType summary_struct_type() {
  std::vector<Field> fields;
#define KESTREL_SUMMARY_FIELD(name, type) \
  fields.push_back(Field{#name, std::is_same_v<type, double> ? float64_type() : int64_type()});
  KESTREL_SUMMARY_STATISTICS(KESTREL_SUMMARY_FIELD)
#undef KESTREL_SUMMARY_FIELD
  return struct_type(std::move(fields));
}

Summary summarize(const SummaryColumn& equity, const SummaryColumn& position, const int64_t* time,
                  const uint8_t* time_valid, const SummaryTerms& terms, std::vector<double>& scratch) {
  SummaryPass pass(time, time_valid, scratch, equity.rows);
  for (int64_t i = 0; i < equity.rows; ++i) {
    if (equity.at(i)) pass.equity(i, equity.values[i]);
  }
  for (int64_t i = 0; i < position.rows; ++i) {
    if (position.at(i)) pass.position(i, position.values[i]);
  }
  return pass.finish(terms);
}

Summary SummaryPass::finish(const SummaryTerms& terms, double* segments) {
  Summary out;
  const auto given = terms.periods_per_year;
  // The risk-free rate per period where it does not depend on the window's years.
  const double level = terms.risk_free == 0.0 ? 0.0 : given ? terms.risk_free / *given : SegmentMark::kNone;
  // A path cut nowhere is its one segment, whose record comes from the finish's own sums below.
  const bool whole = segments != nullptr && marks_.size() == 1;
  if (segments != nullptr && !marks_.empty()) {
    close_segment();
    if (whole) {
      position_fields(marks_.front(), segments);
    } else {
      segment_records(marks_, values_, level, segments);
    }
  }
  const int64_t m = m_;
  const auto [n, total] = returns_of(values_, m);
  const double* returns = values_;
  const double first = first_, previous = previous_, low = low_;
  if (m > 0) {
    // The stand-in peak after the last row: a stretch still open runs to the last row.
    if (below_) worst_ = std::min(worst_, stretch_low_ / peak_);
    stretch(m - 1, last_row_);
    out.max_drawdown_duration = longest_;
    if (first > 0.0) out.max_drawdown = {true, worst_ - 1.0};
  }

  const Stat<double> mean = n > 0 ? Stat<double>{true, total / static_cast<double>(n)} : Stat<double>{};

  // The year of the returns and of the growth rate.
  const Stat<double> span = given || m == 0 ? Stat<double>{} : span_years(first_row_, last_row_, time_, time_valid_);
  const Stat<double> years = given ? positive(static_cast<double>(n) / *given) : span;
  Stat<double> per_year, root;
  if (given) {
    per_year = {true, *given};
    root = {true, std::sqrt(*given)};
  } else if (years.valid) {
    per_year = {true, static_cast<double>(n) / years.value};
    root = {true, std::sqrt(per_year.value)};
  }
  const Stat<double> growth_years = given ? positive(static_cast<double>(m - 1) / *given) : span;

  // Growth, total return, the compound rate.
  Stat<double> growth;
  if (m > 0) {
    if (terms.initial) {
      growth = {true, previous / *terms.initial};
    } else if (first > 0.0) {
      growth = {true, previous / first};
    }
  }
  if (growth.valid) out.total_return = {true, growth.value - 1.0};
  if (growth.valid) {
    if (low <= 0.0) {
      out.cagr = {true, -1.0};
    } else if (growth_years.valid) {
      out.cagr = {true, std::pow(growth.value, 1.0 / growth_years.value) - 1.0};
    }
  }

  // The spreads of the returns about their mean and below the risk-free rate, in one pass.
  Stat<double> rf;
  if (terms.risk_free == 0.0) {
    rf = {true, 0.0};
  } else if (given) {
    rf = {true, terms.risk_free / *given};
  } else if (per_year.valid) {
    rf = {true, terms.risk_free / per_year.value};
  }
  Stat<double> std_dev;
  double squares = 0.0, shortfall = 0.0;
  if (mean.valid) {
    const auto [deviations, below] = spread_sums(returns, n, mean.value, rf.valid ? rf.value : 0.0);
    if (n >= 2) std_dev = {true, std::sqrt(deviations / static_cast<double>(n - 1))};
    squares = deviations;
    shortfall = below;
  }

  if (whole) {
    // The record's level is the rate above wherever it is known ahead (and NaN otherwise).
    using F = SegmentField;
    double* record = segments;
    const auto set = [&](F f, double x) { record[static_cast<int>(f)] = x; };
    set(F::values, static_cast<double>(m));
    set(F::first, m > 0 ? first : SegmentMark::kNone);
    set(F::last, m > 0 ? previous : SegmentMark::kNone);
    set(F::low, m > 0 ? low : SegmentMark::kNone);
    set(F::high, m > 0 ? peak_ : SegmentMark::kNone);
    set(F::worst, m > 0 ? worst_ : SegmentMark::kNone);
    set(F::returns, static_cast<double>(n));
    set(F::mean, mean.valid ? mean.value : SegmentMark::kNone);
    const auto [cubes, fourths] = mean.valid ? power_sums(returns, n, mean.value) : std::pair{0.0, 0.0};
    set(F::m2, squares);
    set(F::m3, cubes);
    set(F::m4, fourths);
    set(F::shortfall, std::isnan(level) ? SegmentMark::kNone : shortfall);
  }

  // Volatility, Sharpe and Sortino.
  if (std_dev.valid && root.valid) out.volatility = {true, std_dev.value * root.value};
  if (mean.valid && rf.valid && root.valid) {
    const Stat<double> excess{true, mean.value - rf.value};
    const Stat<double> sharpe = over(excess, std_dev);
    if (sharpe.valid) out.sharpe = {true, sharpe.value * root.value};
    const Stat<double> downside{true, std::sqrt(shortfall / static_cast<double>(n))};
    const Stat<double> sortino = over(excess, downside);
    if (sortino.valid) out.sortino = {true, sortino.value * root.value};
  }

  if (out.cagr.valid && out.max_drawdown.valid) {
    out.calmar = over(out.cagr, Stat<double>{true, -out.max_drawdown.value});
  }

  // Exposure and turnover of the positions, over their valid rows.
  const int64_t count = held_count_;
  if (count > 0) out.exposure = {true, static_cast<double>(exposed_) / static_cast<double>(count)};
  const Stat<double> held_years = given ? positive(static_cast<double>(count - 1) / *given)
                                  : count > 0 ? span_years(first_held_, last_held_, time_, time_valid_)
                                              : Stat<double>{};
  if (held_years.valid) out.turnover = {true, traded_.value() / held_years.value};
  return out;
}

}  // namespace kestrel
