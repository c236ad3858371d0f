// Running power sums over the valid values of a window: the states of the mean, standard
// deviation, z-score, skewness and kurtosis kernels, and the statistics read from them.
//
// Everything is written in raw moments (S1..S4 / n), which cancels badly when the mean is large
// against the spread; a window whose variance is at or below the guard has no spread to speak of.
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

// Running count and sums of the first `Powers` powers (3 or 4) of the window's valid values.
template <int Powers>
struct PowerSums {
  static_assert(Powers == 3 || Powers == 4);
  uint64_t n = 0;
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;

  void add(double x) {
    ++n;
    s1 += x;
    const double q = x * x;
    s2 += q;
    s3 += x * q;
    if constexpr (Powers == 4) s4 += q * q;
  }
  void remove(double v) {
    --n;
    s1 -= v;
    const double q = v * v;
    s2 -= q;
    s3 -= v * q;
    if constexpr (Powers == 4) s4 -= q * q;
  }
};

// Adjusted sample skewness of a window with n >= 3 valid values; 0.0 for a flat window (or a
// NaN in the sums).
inline double window_skew(const PowerSums<3>& s) {
  const double n = static_cast<double>(s.n);
  const double m = s.s1 / n;
  const double var = s.s2 / n - m * m;
  if (!(var > kVarianceEpsilon)) return 0.0;
  const double sd = std::sqrt(var);
  const double b = m / sd;
  const double a = s.s3 / n;
  const double adj = std::sqrt(static_cast<double>((s.n - 1) * s.n)) / static_cast<double>(s.n - 2);
  // The population skewness E[(x - m)^3] / sd^3 in raw moments.
  const double g = a / (sd * (sd * sd)) + b * -3.0 - b * (b * b);
  return adj * g;
}

// Bias-corrected sample excess kurtosis of a window with n >= 4 valid values,
// ((n^2 - 1) g - 3 (n - 1)^2) / ((n - 2)(n - 3)) with g the population kurtosis; 0.0 for a flat
// window (or a NaN in the sums).
inline double window_kurt(const PowerSums<4>& s) {
  const double n = static_cast<double>(s.n);
  const double m = s.s1 / n;
  const double var = s.s2 / n - m * m;
  if (!(var > kVarianceEpsilon)) return 0.0;
  const double r = 1.0 / static_cast<double>((s.n - 2) * (s.n - 3));
  const double k = static_cast<double>(s.n * s.n - 1);
  const double u = m * m / var;
  const double p = (s.s4 / n + (m * -4.0) * (s.s3 / n)) / (var * var);
  const double g = (u * u) * 3.0 + (u * 6.0 + p);  // E[(x - m)^4] / var^2 in raw moments
  return r * (g * k - static_cast<double>(3 * (s.n - 1) * (s.n - 1)));
}

}  // namespace kestrel
