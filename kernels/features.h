// Rolling features over valid values: mean and standard deviation.
#pragma once

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "kernels/vec_core.h"

namespace kestrel {

// Rolling mean of the valid values; NaN until min_periods valid values are in the window.
template <class View>
std::vector<double> ts_vmean_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods) {
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  std::vector<double> out(static_cast<std::size_t>(view.length));
  walk_window_sums(view, window, [&](int64_t i, Element, const WindowSums& s) {
    out[i] = s.n < min_valid ? std::numeric_limits<double>::quiet_NaN() : s.mean();
  });
  return out;
}

// Sample standard deviation (one degree of freedom) of the window, with the variance guard:
// a variance at or below the guard (or NaN) gives 0.0.
inline double window_std(const WindowSums& s) {
  const double var = s.population_variance();
  if (var > kVarianceEpsilon) {
    const double n = static_cast<double>(s.n);
    return std::sqrt(var * n / (n - 1.0));
  }
  return 0.0;
}

// Rolling standard deviation; needs at least two valid values.
template <class View>
std::vector<double> ts_vstd_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods) {
  const uint64_t min_valid = effective_min_periods(window, min_periods, 2);
  std::vector<double> out(static_cast<std::size_t>(view.length));
  walk_window_sums(view, window, [&](int64_t i, Element, const WindowSums& s) {
    out[i] = s.n < min_valid ? std::numeric_limits<double>::quiet_NaN() : window_std(s);
  });
  return out;
}

}  // namespace kestrel
