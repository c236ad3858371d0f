// Running power sums over the valid values of a window: the states of the mean, standard
// deviation, z-score, skewness and kurtosis kernels, and the statistics read from them.
//
// Everything is written in raw moments (S1..S4 / n), which cancels badly when the mean is large
// against the spread; a window whose variance is at or below the guard has no spread to speak of.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "kernels/window.h"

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

// The window sums seen by a block of consecutive rows, kept as parallel arrays so that the
// divisions and square roots of a whole block run in one loop the compiler vectorises. Each
// row's statistics come out of exactly the same operations, in the same order, as the scalar
// formulas above: the results are the same bit for bit, only several rows share an instruction.
struct SumsBlock {
  // Short blocks keep the row loop of one block and the divisions of the previous one within
  // the processor's reach at once, so the running sums and the statistics overlap.
  static constexpr int kRows = 16;
  int count = 0;                 // rows held
  alignas(64) double x[kRows];   // the row's own value (whatever is stored under a null)
  alignas(64) double n[kRows];   // valid values in its window
  alignas(64) double s1[kRows];
  alignas(64) double s2[kRows];
  bool valid[kRows];             // the row itself is not null
};

// Per row of a block: the window mean, the guarded sample standard deviation (window_std: 0.0
// when the variance is at or below the guard or NaN) and the z-score (x - mean) / std, which is
// meaningful only where std > 0.
struct BlockScores {
  alignas(64) double mean[SumsBlock::kRows];
  alignas(64) double std[SumsBlock::kRows];
  alignas(64) double z[SumsBlock::kRows];
};
void score_block(const SumsBlock& block, BlockScores& out);

namespace detail {

// One block's rows: adds each entering row (then records the sums the row sees) and removes the
// row leaving the window. Kept out of line so that the sums, the loop's dependency chain, stay in
// registers whatever the caller around the walk keeps live.
template <class Cursor>
[[gnu::noinline]] void fill_sums_block(Cursor& head, Cursor& tail, WindowSums& sums, SumsBlock& block, int64_t first,
                                       int count, int64_t lag) {
  WindowSums s = sums;
  for (int j = 0; j < count; ++j) {
    const Element entering = head.next();
    if (entering.valid) s.add(entering.value);
    block.x[j] = entering.value;
    block.n[j] = static_cast<double>(s.n);
    block.s1[j] = s.s1;
    block.s2[j] = s.s2;
    block.valid[j] = entering.valid;
    if (first + j >= lag) {
      const Element leaving = tail.next();
      if (leaving.valid) s.remove(leaving.value);
    }
  }
  sums = s;
  block.count = count;
}

template <class View, class OnBlock>
void walk_sums_blocks(const View& view, uint64_t window, OnBlock& on_block) {
  auto head = view.cursor();
  auto tail = view.cursor();
  WindowSums sums;
  SumsBlock block;
  // Rows before `lag` have nothing leaving the window.
  const int64_t lag = static_cast<int64_t>(std::min<uint64_t>(window - 1, static_cast<uint64_t>(view.length)));
  for (int64_t first = 0; first < view.length; first += SumsBlock::kRows) {
    const int count = static_cast<int>(std::min<int64_t>(SumsBlock::kRows, view.length - first));
    fill_sums_block(head, tail, sums, block, first, count, lag);
    on_block(first, static_cast<const SumsBlock&>(block));
  }
}

}  // namespace detail

// Walks the window sums over the column (the rows and window of walk_window) and hands them over
// a block of rows at a time: on_block(first_row, block) for consecutive blocks that cover every
// row in order. The row loop fills the block's arrays at a register-held index.
template <class View, class OnBlock>
void walk_sums_blocks(const View& view, uint64_t window, OnBlock&& on_block) {
  if (window == 0) fault("window must be greater than 0");
  with_walk_view(view, [&](const auto& v) { detail::walk_sums_blocks(v, window, on_block); });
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
