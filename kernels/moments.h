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

  using State = WindowSums;
  void record(int j, const Element& entering, const WindowSums& s) {
    x[j] = entering.value;
    n[j] = static_cast<double>(s.n);
    s1[j] = s.s1;
    s2[j] = s.s2;
    valid[j] = entering.valid;
  }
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

// One block's rows: adds each entering row (then records the state the row sees) and removes the
// row leaving the window. Kept out of line so that the sums, the loop's dependency chain, stay in
// registers whatever the caller around the walk keeps live.
template <class Block, class Cursor>
[[gnu::noinline]] void fill_block(Cursor& head, Cursor& tail, typename Block::State& state, Block& block,
                                  int64_t first, int count, int64_t lag) {
  typename Block::State s = state;
  for (int j = 0; j < count; ++j) {
    const Element entering = head.next();
    if (entering.valid) s.add(entering.value);
    block.record(j, entering, s);
    if (first + j >= lag) {
      const Element leaving = tail.next();
      if (leaving.valid) s.remove(leaving.value);
    }
  }
  state = s;
  block.count = count;
}

template <class Block, class View, class OnBlock>
void walk_blocks(const View& view, uint64_t window, OnBlock& on_block) {
  auto head = view.cursor();
  auto tail = view.cursor();
  typename Block::State state;
  Block block;
  // Rows before `lag` have nothing leaving the window.
  const int64_t lag = static_cast<int64_t>(std::min<uint64_t>(window - 1, static_cast<uint64_t>(view.length)));
  for (int64_t first = 0; first < view.length; first += Block::kRows) {
    const int count = static_cast<int>(std::min<int64_t>(Block::kRows, view.length - first));
    fill_block(head, tail, state, block, first, count, lag);
    on_block(first, static_cast<const Block&>(block));
  }
}

}  // namespace detail

// Walks a window state over the column (the rows and window of walk_window) and hands what each
// row saw over a block of rows at a time: on_block(first_row, block) for consecutive blocks that
// cover every row in order. The block type names its state and records a row's share of it.
template <class Block, class View, class OnBlock>
void walk_blocks(const View& view, uint64_t window, OnBlock&& on_block) {
  if (window == 0) fault("window must be greater than 0");
  with_walk_view(view, [&](const auto& v) { detail::walk_blocks<Block>(v, window, on_block); });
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

// The power sums seen by a block of rows, for the skewness (3 powers) or kurtosis (4) of a whole
// block in one vectorised loop. The integer factors of the bias corrections are formed here, in
// integers as the scalar formulas form them, and kept as the doubles those formulas convert them to.
template <int Powers>
struct MomentBlock {
  static constexpr int kRows = SumsBlock::kRows;
  int count = 0;
  alignas(64) double n[kRows];
  alignas(64) double s1[kRows];
  alignas(64) double s2[kRows];
  alignas(64) double s3[kRows];
  alignas(64) double s4[kRows];  // kurtosis only
  // skewness: (n - 1) n and n - 2; kurtosis: (n - 2)(n - 3), n^2 - 1 and 3 (n - 1)^2
  alignas(64) double f1[kRows];
  alignas(64) double f2[kRows];
  alignas(64) double f3[kRows];

  using State = PowerSums<Powers>;
  void record(int j, const Element&, const State& s) {
    n[j] = static_cast<double>(s.n);
    s1[j] = s.s1;
    s2[j] = s.s2;
    s3[j] = s.s3;
    if constexpr (Powers == 3) {
      f1[j] = static_cast<double>((s.n - 1) * s.n);
      f2[j] = static_cast<double>(s.n - 2);
    } else {
      s4[j] = s.s4;
      f1[j] = static_cast<double>((s.n - 2) * (s.n - 3));
      f2[j] = static_cast<double>(s.n * s.n - 1);
      f3[j] = static_cast<double>(3 * (s.n - 1) * (s.n - 1));
    }
  }
};

// window_skew / window_kurt of every row of a block (meaningful where n >= 3 / n >= 4).
void skew_block(const MomentBlock<3>& block, double* out);
void kurt_block(const MomentBlock<4>& block, double* out);

}  // namespace kestrel
