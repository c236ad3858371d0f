// Running power sums over the valid values of a window: the state of the mean, standard
// deviation and z-score kernels.
#pragma once

#include <cmath>
#include <cstdint>

namespace kestrel {

// Running count, sum and sum of squares.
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

// Variances at or below this are treated as zero: the running-sum variance cancels badly.
inline constexpr double kVarianceEpsilon = 1e-14;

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

}  // namespace kestrel
