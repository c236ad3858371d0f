// Half-life of mean reversion: the lag at which a column's autocorrelation falls to one half,
// found by doubling the lag and then bisecting between the last two powers of two.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "kernels/moments.h"
#include "core/views.h"

namespace kestrel {

// Running sums of the pairs where both values are valid, for a Pearson correlation.
struct PearsonSums {
  uint64_t n = 0;
  double sx = 0.0, sxx = 0.0, sy = 0.0, syy = 0.0, sxy = 0.0;

  void add(double x, double y) {
    ++n;
    sx += x;
    sxx += x * x;
    sy += y;
    syy += y * y;
    sxy += x * y;
  }

  // NaN with fewer than max(min_count, 2) pairs or when either side's variance is at or below
  // the guard.
  double correlation(uint64_t min_count) const {
    if (n < std::max<uint64_t>(min_count, 2)) return std::numeric_limits<double>::quiet_NaN();
    const double c = static_cast<double>(n);
    const double mx = sx / c;
    const double my = sy / c;
    const double vx = sxx / c - mx * mx;
    const double vy = syy / c - my * my;
    if (!(vx > kVarianceEpsilon && vy > kVarianceEpsilon)) return std::numeric_limits<double>::quiet_NaN();
    return (sxy / c - sx * sy / (c * c)) / std::sqrt(vx * vy);
  }
};

// Correlation of x[i] with x[i - lag] over the rows where both are valid; the lagged copy is read
// by a second cursor, never stored.
template <class View>
double lag_correlation(const View& view, int64_t lag, uint64_t min_count) {
  PearsonSums sums;
  if (lag < view.length) {
    auto head = view.cursor();
    auto tail = view.cursor();
    for (int64_t i = 0; i < lag; ++i) head.next();
    for (int64_t i = lag; i < view.length; ++i) {
      const Element x = head.next();
      const Element y = tail.next();
      if (x.valid && y.valid) sums.add(x.value, y.value);
    }
  }
  return sums.correlation(min_count);
}

// The upper end of the final bracket: the lower end always has a correlation above 0.5 (or is
// 0); the upper end was found at or below 0.5, undefined, or is the last lag, length - 1. With a
// correlation that is not monotone in the lag it need not be the first lag at or below 0.5.
// min_periods: least number of valid pairs per correlation, default length / 2 (at least 2).
template <class View>
uint64_t half_life(const View& view, std::optional<uint64_t> min_periods) {
  const int64_t length = view.length;
  if (length == 0) return 0;
  const uint64_t min_count = min_periods ? *min_periods : static_cast<uint64_t>(length) / 2;
  auto rho = [&](int64_t lag) { return lag_correlation(view, lag, min_count); };

  int64_t lo = 0;
  int64_t hi = 1;
  for (int64_t g = 1;; g *= 2) {
    const double r = rho(g);
    if (!(r > 0.5)) {  // at or below one half, or undefined
      hi = g;
      break;
    }
    lo = g;
    if (g >= length) {  // unreachable in practice: no pairs are left at such a lag
      hi = g;
      break;
    }
  }
  hi = std::min(length - 1, hi);
  if (hi - lo < 2) return static_cast<uint64_t>(hi);
  while (hi - lo > 1) {
    const int64_t mid = (lo + hi) / 2;
    const double r = rho(mid);
    if (r < 0.5) {
      hi = mid;
    } else if (r > 0.5) {
      lo = mid;
    } else {
      return static_cast<uint64_t>(mid);  // exactly one half, or undefined
    }
  }
  return static_cast<uint64_t>(hi);
}

}  // namespace kestrel
