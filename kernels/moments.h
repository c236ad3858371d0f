// Rolling skewness and excess kurtosis from running power sums of the window's valid values.
//
// Both are written in raw moments (S1..S4 / n), which cancels badly when the mean is large
// against the spread; a window whose variance is at or below the guard reads 0.0.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kernels/vec_core.h"
#include "kernels/walk.h"

namespace kestrel {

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

// Adjusted sample skewness of a window with n >= 3 valid values.
inline double window_skew(const PowerSums<3>& s) {
  const double n = static_cast<double>(s.n);
  const double m = s.s1 / n;
  const double var = s.s2 / n - m * m;
  if (!(var > kVarianceEpsilon)) return 0.0;  // flat window, or NaN in the sums
  const double sd = std::sqrt(var);
  const double b = m / sd;
  const double a = s.s3 / n;
  const double adj = std::sqrt(static_cast<double>((s.n - 1) * s.n)) / static_cast<double>(s.n - 2);
  const double g = a / (sd * (sd * sd)) + b * -3.0 - b * (b * b);
  return adj * g;
}

// Bias-corrected sample excess kurtosis of a window with n >= 4 valid values:
// ((n^2 - 1) g - 3 (n - 1)^2) / ((n - 2)(n - 3)), g the population kurtosis.
inline double window_kurt(const PowerSums<4>& s) {
  const double n = static_cast<double>(s.n);
  const double m = s.s1 / n;
  const double var = s.s2 / n - m * m;
  if (!(var > kVarianceEpsilon)) return 0.0;
  const double r = 1.0 / static_cast<double>((s.n - 2) * (s.n - 3));
  const double k = static_cast<double>(s.n * s.n - 1);
  const double u = m * m / var;
  const double p = (s.s4 / n + (m * -4.0) * (s.s3 / n)) / (var * var);
  const double g = (u * u) * 3.0 + (u * 6.0 + p);
  return r * (g * k - static_cast<double>(3 * (s.n - 1) * (s.n - 1)));
}

// Rolling sample skewness; at least 3 valid values in the window, whatever min_periods asks.
template <class View>
Column ts_vskew_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const uint64_t min_valid = effective_min_periods(window, min_periods, 3);
  Float64Builder out(view.length);
  PowerSums<3> sums;
  walk_window(view, window, sums, [&](int64_t i, Element, const PowerSums<3>& s) {
    if (s.n >= min_valid) out.set(i, window_skew(s));
  });
  return out.finish(std::move(name));
}

// Rolling sample excess kurtosis; at least 4 valid values in the window.
template <class View>
Column ts_vkurt_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const uint64_t min_valid = effective_min_periods(window, min_periods, 4);
  Float64Builder out(view.length);
  PowerSums<4> sums;
  walk_window(view, window, sums, [&](int64_t i, Element, const PowerSums<4>& s) {
    if (s.n >= min_valid) out.set(i, window_kurt(s));
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
