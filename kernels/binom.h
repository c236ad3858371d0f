// The generalised binomial coefficient C(d, k) of a real d, and the fractional-differencing
// weights built from it.
#pragma once

#include <cstdint>
#include <vector>

namespace kestrel {

// C(d, k) for real d and k, after the Cephes algorithm for real arguments: for integer
// 0 <= k < 20 a running numerator and denominator, divided once at the end (exact where the
// result is an integer), the beta function otherwise (with its asymptotic branches).
// NaN for a negative integer d; 0 for an integer k > d when d is a non-negative integer.
double binom(double d, double k);

// The m weights of (1 - B)^d truncated to m lags, oldest first: entry i is (-1)^k C(d, k) with
// k = m - 1 - i, so the newest value carries 1, the one before it -d, and so on. Entry i
// depends only on k: the weights of a shorter length are the tail of a longer vector.
std::vector<double> fdiff_coef(uint64_t m, double d);

}  // namespace kestrel
