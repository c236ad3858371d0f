// Valid-aware rolling windows shared by the rolling kernels.
//
// A window of `window` rows (nulls included) ends at each row; only valid (non-null) rows enter
// the running state. A NaN is a valid value: once it enters, the running sums stay NaN.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>

#include "src/adapters.h"
#include "src/error.h"

namespace kestrel {

// The least number of valid values a window needs for a result: window / 2 when not given,
// otherwise the given value capped at the window; then raised to the kernel's floor.
inline uint64_t effective_min_periods(uint64_t window, std::optional<uint64_t> min_periods, uint64_t floor = 0) {
  const uint64_t m = min_periods ? std::min(*min_periods, window) : window / 2;
  return std::max(m, floor);
}

// Running count, sum and sum of squares over the valid values of the current window.
struct WindowSums {
  uint64_t n = 0;
  double s1 = 0.0;
  double s2 = 0.0;

  void add(double x) {
    ++n;
    s1 += x;
    s2 += x * x;
  }
  void remove(double x) {
    --n;
    s1 -= x;
    s2 -= x * x;
  }
  // Population variance of the window, in this order of operations.
  double mean() const { return s1 / static_cast<double>(n); }
  double population_variance() const {
    const double m = mean();
    return s2 / static_cast<double>(n) - m * m;
  }
};

// Walks the window over the column: for every row, the entering row is added, then
// on_row(i, entering, sums) computes the row's result, then the row leaving the window (read
// again by a second cursor window - 1 rows behind) is removed.
template <class View, class OnRow>
void walk_window_sums(const View& view, uint64_t window, OnRow&& on_row) {
  if (window == 0) fault("window must be greater than 0");
  auto head = view.cursor();
  auto tail = view.cursor();
  WindowSums sums;
  for (int64_t i = 0; i < view.length; ++i) {
    const Element entering = head.next();
    if (entering.valid) sums.add(entering.value);
    on_row(i, entering, static_cast<const WindowSums&>(sums));
    if (static_cast<uint64_t>(i) + 1 >= window) {
      const Element leaving = tail.next();
      if (leaving.valid) sums.remove(leaving.value);
    }
  }
}

// Variances at or below this are treated as zero: the running-sum variance cancels badly.
inline constexpr double kVarianceEpsilon = 1e-14;

}  // namespace kestrel
