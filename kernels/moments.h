// Running sums over the valid values of a window: the states of the mean, standard deviation,
// z-score, skewness and kurtosis kernels, and the statistics read from them.
//
// The mean, standard deviation and z-score are written in raw moments (S1, S2 over n), which
// cancel when the mean is large against the spread; a window whose variance is within the
// rounding noise of those sums counts as flat (flat_variance). The skewness and kurtosis keep
// their sums about a reference value inside the window instead, formed afresh regularly, so
// they hold at any price level.
//
// A NaN or an infinity in a window is counted, never summed: the window has no result while it
// holds one, and once it has left, the sums are those of the same column with a null there.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>

#include "kernels/window.h"

namespace kestrel {

// Variances at or below this are treated as zero, whatever the level of the values.
inline constexpr double kVarianceEpsilon = 1e-14;


// Whether a variance computed from running sums is indistinguishable from zero. Sums of powers
// of values near `centre` (the window mean measured from the point the sums are formed about:
// the mean itself for raw sums) carry rounding noise in proportion to centre^2: from the sums'
// own formation, about n * eps * centre^2 (the sum of n equal values rounds the same way at each
// step), and from every value added or removed since, which adds up along a long column. A flat
// window's variance is that noise, so the noise is the threshold, with the absolute 1e-14 below
// it.
//
// Measured on flat windows of decimal prices (0.010012, 0.10012, 1.0012, 1.07, 100.12,
// 3601.87, 3602.5, 100050.07, 10005000.07) after 1e5, 1e6 and 1e7 rows of a price walk around
// the same level passed through the sums, windows 2 to 2000: the residue |var| / (eps *
// centre^2) reached 1.6e3, 1.2e4 and 1.2e5 (about 0.006 per row passed, at worst), and a whole
// column of n equal decimal prices left 0.33 n. The threshold allows n + passed / 32: about 3
// times the worst of both. A window that is not flat by this test gives the same bits as with
// the absolute guard alone.
inline bool flat_variance(double var, double centre, double n, double passed) {
  constexpr double kEps = std::numeric_limits<double>::epsilon();
  return var <= std::max(kVarianceEpsilon, kEps * (centre * centre) * (n + passed * (1.0 / 32.0)));
}

// Running count, sum and sum of squares of the window's finite values, and the count of its
// NaN and infinite ones, which are never summed.
//
// The counts are whole numbers held as doubles (exact up to 2^53): every row's statistics read
// them as doubles, and converting an unsigned count costs a branch and several instructions per
// row in the running loop.
struct RollingSums {
  double n = 0.0;          // finite valid values in the window
  double nonfinite = 0.0;  // NaN or infinite valid values in the window
  double passed = 0.0;     // finite values added since the column began (the sums' noise)
  double s1 = 0.0;
  double s2 = 0.0;

  RollingSums() = default;
  explicit RollingSums(uint64_t /*window*/) {}

  void add(double x) {
    if (std::isfinite(x)) {
      n += 1.0;
      passed += 1.0;
      s1 += x;
      s2 += x * x;
    } else {
      nonfinite += 1.0;
    }
  }
  void remove(double x) {
    if (std::isfinite(x)) {
      n -= 1.0;
      s1 -= x;
      s2 -= x * x;
    } else {
      nonfinite -= 1.0;
    }
  }
  double mean() const { return s1 / n; }
  // Population variance of the window, in this order of operations.
  double population_variance() const {
    const double m = mean();
    return s2 / n - m * m;
  }
};

// Sample standard deviation (one degree of freedom) of the window's finite values, with the
// absolute guard alone: a variance at or below kVarianceEpsilon gives 0.0. The martingale's spread
// reads it, on windows that hold no NaN or infinity.
inline double window_std(const RollingSums& s) {
  const double var = s.population_variance();
  if (var > kVarianceEpsilon) return std::sqrt(var * s.n / (s.n - 1.0));
  return 0.0;
}

// Sample standard deviation (one degree of freedom) of the window: NaN while it holds a NaN or
// an infinity, 0.0 for a flat window.
inline double rolling_std(const RollingSums& s) {
  if (s.nonfinite > 0.0) return std::numeric_limits<double>::quiet_NaN();
  const double var = s.population_variance();
  const double n = s.n;
  if (flat_variance(var, s.mean(), n, s.passed)) return 0.0;
  return std::sqrt(var * n / (n - 1.0));
}

// The window sums seen by a block of consecutive rows, kept as parallel arrays so that the
// divisions and square roots of a whole block run in one loop the compiler vectorises. Each
// row's statistics come out of exactly the same operations, in the same order, as the scalar
// formulas above (rolling_std): the results are the same bit for bit, only several rows share an
// instruction.
struct SumsBlock {
  // Short blocks keep the row loop of one block and the divisions of the previous one within
  // the processor's reach at once, so the running sums and the statistics overlap.
  static constexpr int kRows = 16;
  int count = 0;                   // rows held
  alignas(64) double x[kRows];     // the row's own value (whatever is stored under a null)
  alignas(64) double n[kRows];     // finite valid values in its window
  alignas(64) double s1[kRows];    // NaN while the window holds a NaN or an infinity
  alignas(64) double s2[kRows];
  alignas(64) double passed[kRows];
  bool valid[kRows];               // the row itself is not null

  using State = RollingSums;
  void record(int j, const Element& entering, const RollingSums& s) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    x[j] = entering.value;
    n[j] = s.n;
    s1[j] = s.nonfinite > 0.0 ? kNaN : s.s1;
    s2[j] = s.s2;
    passed[j] = s.passed;
    valid[j] = entering.valid;
  }
};

// Per row of a block: the window mean, the sample standard deviation as rolling_std gives it
// (0.0 for a flat window, NaN for a window holding a NaN or an infinity) and the z-score
// (x - mean) / std, which is meaningful only where std > 0.
struct BlockScores {
  alignas(64) double mean[SumsBlock::kRows];
  alignas(64) double std[SumsBlock::kRows];
  alignas(64) double z[SumsBlock::kRows];
};
void score_block(const SumsBlock& block, BlockScores& out);

// A window state that is formed afresh from the window's values now and then offers due() (time
// to do so, asked once per row) and refresh(cursor, rows, newest), which reads the window's
// `rows` rows through the cursor, oldest first; `newest` is the row just entered.
template <class State, class Cursor>
concept RefreshedState = requires(State s, Cursor c, Element e) {
  { s.due() } -> std::convertible_to<bool>;
  s.refresh(c, int64_t{0}, e);
};

namespace detail {

// One block's rows: adds each entering row (then records the state the row sees) and removes the
// row leaving the window. Kept out of line so that the sums, the loop's dependency chain, stay in
// registers whatever the caller around the walk keeps live.
template <class Block, class Cursor>
[[gnu::noinline]] void fill_block(Cursor& head, Cursor& tail, typename Block::State& state, Block& block,
                                  int64_t first, int count, int64_t lag, uint64_t window) {
  typename Block::State s = state;
  for (int j = 0; j < count; ++j) {
    const Element entering = head.next();
    if (entering.valid) s.add(entering.value);
    block.record(j, entering, s);
    const int64_t row = first + j;
    if (row >= lag) {
      const Element leaving = tail.next();
      if (leaving.valid) s.remove(leaving.value);
    }
    if constexpr (RefreshedState<typename Block::State, Cursor>) {
      if (s.due()) {
        // The window of the next row without its entering row: from the tail's row to this one.
        const int64_t rows = row >= lag ? static_cast<int64_t>(window) - 1 : row + 1;
        s.refresh(tail, rows, entering);
      }
    }
  }
  state = s;
  block.count = count;
}

template <class Block, class View, class OnBlock>
void walk_blocks(const View& view, uint64_t window, OnBlock& on_block) {
  auto head = view.cursor();
  auto tail = view.cursor();
  typename Block::State state(window);
  Block block;
  // Rows before `lag` have nothing leaving the window.
  const int64_t lag = static_cast<int64_t>(std::min<uint64_t>(window - 1, static_cast<uint64_t>(view.length)));
  for (int64_t first = 0; first < view.length; first += Block::kRows) {
    const int count = static_cast<int>(std::min<int64_t>(Block::kRows, view.length - first));
    fill_block(head, tail, state, block, first, count, lag, window);
    on_block(first, static_cast<const Block&>(block));
  }
}

}  // namespace detail

// Walks a window state over the column (the rows and window of walk_window) and hands what each
// row saw over a block of rows at a time: on_block(first_row, block) for consecutive blocks that
// cover every row in order. The block type names its state (constructed from the window) and
// records a row's share of it.
template <class Block, class View, class OnBlock>
void walk_blocks(const View& view, uint64_t window, OnBlock&& on_block) {
  if (window == 0) fault("window must be greater than 0");
  with_walk_view(view, [&](const auto& v) { detail::walk_blocks<Block>(v, window, on_block); });
}

// walk_blocks over `view` exactly as given, for a caller that has chosen the view already
// (with_fastest_view), as walk_window_as_given.
template <class Block, class View, class OnBlock>
void walk_blocks_as_given(const View& view, uint64_t window, OnBlock&& on_block) {
  if (window == 0) fault("window must be greater than 0");
  detail::walk_blocks<Block>(view, window, on_block);
}

// Running count and sums of the first `Powers` powers (3 or 4) of the window's finite values,
// taken about a reference value r near them: T_k = sum (x - r)^k. With r inside the window the
// differences x - r are exact for nearby values and the central moments follow without the
// cancellation that raw power sums suffer at a high price level. What rounding the additions and
// removals leave behind is cleared by forming the sums afresh (refresh), with a value of the
// window as the new reference: every 2 * max(window, 16) additions and removals, when the sums
// have shrunk to a 64th of their largest since they were formed (a volatile stretch has left the
// window and its rounding would dwarf what remains), and when the mean has moved more than 4
// standard deviations from the reference. A flat window then has a reference equal to its values
// and sums of exactly zero. The counts are whole numbers held as doubles, as in RollingSums.
template <int Powers>
struct CentredSums {
  static_assert(Powers == 3 || Powers == 4);
  double n = 0.0;          // finite valid values in the window
  double nonfinite = 0.0;  // NaN or infinite valid values in the window
  double passed = 0.0;     // finite values added or removed since the sums were formed
  double period;
  double ref = 0.0;
  double t1 = 0.0, t2 = 0.0, t3 = 0.0, t4 = 0.0;
  double peak2 = 0.0;  // the largest t2 since the sums were formed
  double peak4 = 0.0;  // the largest t4 (kurtosis)

  explicit CentredSums(uint64_t window) : period(2.0 * static_cast<double>(std::max<uint64_t>(window, 16))) {}

  void add(double x) {
    if (!std::isfinite(x)) {
      nonfinite += 1.0;
      return;
    }
    if (n == 0.0) ref = x;  // the sums are all zero here
    n += 1.0;
    passed += 1.0;
    const double y = x - ref;
    const double q = y * y;
    t1 += y;
    t2 += q;
    t3 += y * q;
    if constexpr (Powers == 4) t4 += q * q;
    peak2 = std::max(peak2, t2);
    if constexpr (Powers == 4) peak4 = std::max(peak4, t4);
  }
  void remove(double v) {
    if (!std::isfinite(v)) {
      nonfinite -= 1.0;
      return;
    }
    n -= 1.0;
    passed += 1.0;
    const double y = v - ref;
    const double q = y * y;
    t1 -= y;
    t2 -= q;
    t3 -= y * q;
    if constexpr (Powers == 4) t4 -= q * q;
    if (n == 0.0) t1 = t2 = t3 = t4 = peak2 = peak4 = 0.0;
  }

  // Asked on every row and almost always false: the tests are all evaluated and joined with |
  // rather than ||, so the row loop has one well-predicted branch instead of three or four.
  bool due() const {
    bool shrunk = t2 * 64.0 < peak2;
    if constexpr (Powers == 4) shrunk = shrunk | (t4 * 64.0 < peak4);
    // (t1/n)^2 > 16 (t2/n - (t1/n)^2), that is d^2 > 16 m2, without a division
    const bool moved = (t1 * t1) * 17.0 > (n * t2) * 16.0;
    return (passed >= period) | shrunk | moved;
  }

  // Forms the sums afresh from the window's `rows` rows, read through a copy of `cursor`. The
  // reference becomes the newest row's value when it is in the window, else the first finite
  // value read.
  template <class Cursor>
  void refresh(Cursor cursor, int64_t rows, const Element& newest) {
    t1 = t2 = t3 = t4 = 0.0;
    if (newest.valid && std::isfinite(newest.value)) {
      ref = newest.value;
    } else {
      // Looked for ahead of the sums, so that their loop tests each value once.
      Cursor probe = cursor;
      for (int64_t k = 0; k < rows; ++k) {
        const Element e = probe.next();
        if (e.valid && std::isfinite(e.value)) {
          ref = e.value;
          break;
        }
      }
    }
    for (int64_t k = 0; k < rows; ++k) {
      const Element e = cursor.next();
      if (!e.valid || !std::isfinite(e.value)) continue;
      const double y = e.value - ref;
      const double q = y * y;
      t1 += y;
      t2 += q;
      t3 += y * q;
      if constexpr (Powers == 4) t4 += q * q;
    }
    peak2 = t2;
    peak4 = t4;
    passed = 0.0;
  }
};

// The centred sums seen by a block of rows, for the skewness (3 powers) or kurtosis (4) of a
// whole block in one vectorised loop, which also forms the integer factors of the bias
// corrections from n.
template <int Powers>
struct MomentBlock {
  static constexpr int kRows = SumsBlock::kRows;
  int count = 0;
  alignas(64) double n[kRows];
  alignas(64) double t1[kRows];  // NaN while the window holds a NaN or an infinity
  alignas(64) double t2[kRows];
  alignas(64) double t3[kRows];
  alignas(64) double t4[kRows];  // kurtosis only
  alignas(64) double passed[kRows];

  using State = CentredSums<Powers>;
  void record(int j, const Element&, const State& s) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    n[j] = s.n;
    t1[j] = s.nonfinite > 0.0 ? kNaN : s.t1;
    t2[j] = s.t2;
    t3[j] = s.t3;
    if constexpr (Powers == 4) t4[j] = s.t4;
    passed[j] = s.passed;
  }
};

// Adjusted sample skewness / bias-corrected sample excess kurtosis of every row of a block
// (meaningful where n >= 3 / n >= 4): 0.0 for a flat window, NaN for one holding a NaN or an
// infinity.
void skew_block(const MomentBlock<3>& block, double* out);
void kurt_block(const MomentBlock<4>& block, double* out);

}  // namespace kestrel
