// What the band strategies (boll, auto_boll, delay_boll, auto_tangqian) share: the row walks that
// score each row, the side-blind closing test, and the one pass that feeds a state machine row by
// row and writes the position column.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/strategies/sweep_traits.h"

namespace kestrel {

// Walks the first `rows` rows of the driving column, scoring each against its rolling mean m and
// rolling standard deviation s (window, min_periods as for rolling_mean / rolling_std), and calls
// on_row(i, scored, x, z). A row is scored when x is not null, m is not NaN and s > 0; then
// z = (x - m) / s. Both statistics come from one walk of the window sums, so they are the
// kernels' values without storing either sequence.
template <class View, class OnRow>
void walk_band_scores(const View& view, int64_t rows, uint64_t window, std::optional<uint64_t> min_periods,
                      OnRow&& on_row) {
  // The spread's minimum is the mean's raised to 2, so where s has enough values m has too.
  const auto std_min = static_cast<double>(effective_min_periods(window, min_periods, 2));
  // A block's rows are handed over once the next block's statistics are under way: the divisions
  // of one block then run beside the caller's row loop over the block before.
  struct ScoredRows {
    int64_t first = 0;
    int count = 0;
    double x[SumsBlock::kRows];
    double z[SumsBlock::kRows];
    bool scored[SumsBlock::kRows];
  };
  ScoredRows pending;
  const auto hand_over = [&](const ScoredRows& r) {
    for (int j = 0; j < r.count; ++j) {
      if (r.scored[j]) {
        on_row(r.first + j, true, r.x[j], r.z[j]);
      } else {
        on_row(r.first + j, false, r.x[j], 0.0);
      }
    }
  };
  walk_blocks_as_given<SumsBlock>(view, window, [&](int64_t first, const SumsBlock& b) {
    BlockScores s;
    score_block(b, s);
    hand_over(pending);
    pending.first = first;
    pending.count = static_cast<int>(std::clamp<int64_t>(rows - first, 0, b.count));
    for (int j = 0; j < pending.count; ++j) {
      pending.x[j] = b.x[j];
      pending.z[j] = s.z[j];
      // A positive std also rules out a NaN mean (its variance is then NaN, and the std 0.0).
      pending.scored[j] = b.valid[j] & (b.n[j] >= std_min) & (s.std[j] > 0.0);
    }
  });
  hand_over(pending);
}

// The same walk with the value itself as the score (centre 0, spread 1): every non-null row is
// scored.
template <class View, class OnRow>
void walk_unit_scores(const View& view, int64_t rows, OnRow&& on_row) {
  auto cursor = view.cursor();
  for (int64_t i = 0; i < rows; ++i) {
    const Element x = cursor.next();
    on_row(i, x.valid, x.value, x.value);
  }
}

// The closing test shared by the band strategies, blind to the side held: the score falls back
// through `level` from above or rises back through -`level` from below (previous score `prev`,
// current `z`), or either stop filter is true.
inline bool band_close(double prev, double z, double level, const FilterRow& f) {
  return (prev > level && z <= level) || (prev < -level && z >= -level) || f.long_stop.forces() ||
         f.short_stop.forces();
}

// One pass over the rows: `walk(on_row)` calls on_row(i, scored, score...) for every row in
// order; a scored row is handed to machine.step(score..., filter_row), and every row emits
// machine.position(). Flattened so that the walk, the machine and the position writer become one
// loop whose state stays in registers.
template <class Machine, class Rows, class Walk>
[[gnu::flatten]] Column band_pass(int64_t rows, Rows filter_rows, Machine machine, Walk&& walk) {
  PositionColumn out(rows);
  walk([&](int64_t, bool scored, auto... score) {
    const FilterRow f = filter_rows.next();
    if (scored) machine.step(score..., f);
    out.push(machine.position());
  });
  return out.finish(std::string());
}

// The scores of one walk kept for several machines: a sweep steps many machines over the scores of
// one window, computed once by the same walk a single strategy streams.
struct StoredScores {
  std::vector<double> x;
  std::vector<double> z;
  std::vector<uint8_t> scored;

  explicit StoredScores(int64_t rows)
      : x(static_cast<std::size_t>(rows)), z(static_cast<std::size_t>(rows)), scored(static_cast<std::size_t>(rows)) {}

  // The on_row of a walk that fills the store.
  auto recorder() {
    return [this](int64_t i, bool is_scored, double value, double score) {
      const auto k = static_cast<std::size_t>(i);
      x[k] = value;
      z[k] = score;
      scored[k] = is_scored;
    };
  }

  // Steps `machine` on the scored row k.
  template <class Machine>
  void step(Machine& machine, std::size_t k, const FilterRow& f) const {
    machine.step(x[k], z[k], f);
  }
};

// The key of a band strategy's scores: scored against the rolling mean and deviation or not, the
// window and min_periods.
using ScoreKey = std::tuple<bool, uint64_t, std::optional<uint64_t>>;

// The scores against the rolling mean and deviation of `window` rows, or the price itself as the
// score (`zscore` false), over the first `rows` rows, kept.
inline StoredScores band_scores(const NumericView<double>& price, bool zscore, uint64_t window,
                                std::optional<uint64_t> min_periods, int64_t rows) {
  StoredScores scores(rows);
  with_fastest_view(price, [&](const auto& view) {
    if (zscore) {
      walk_band_scores(view, rows, window, min_periods, scores.recorder());
    } else {
      walk_unit_scores(view, rows, scores.recorder());
    }
  });
  return scores;
}

// Steps `machine` over the rows of `store` (StoredScores, or another store with `scored` and
// step()) with the filter rows `filter_rows` (NoFilterRows or FilterRows, one read per row as
// band_pass reads them) and calls on_row(i, position) with its position after each row i.
template <class Store, class Machine, class Rows, class OnRow>
[[gnu::flatten]] void replay_stored(const Store& store, Machine machine, Rows filter_rows, OnRow&& on_row) {
  const auto rows = static_cast<int64_t>(store.scored.size());
  for (int64_t i = 0; i < rows; ++i) {
    const auto k = static_cast<std::size_t>(i);
    const FilterRow f = filter_rows.next();
    if (store.scored[k]) store.step(machine, k, f);
    on_row(i, machine.position());
  }
}

}  // namespace kestrel
