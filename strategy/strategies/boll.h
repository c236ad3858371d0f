// The Bollinger-band strategy, and the band walk that the other band strategies reuse.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "src/views.h"
#include "strategy/filter.h"

namespace kestrel {

// The band rule of one call.
struct BollParams {
  uint64_t window = 0;                // rolling window of the scores (with zscore)
  double open_width = 0.0;            // opening level
  double stop_width = 0.0;            // closing level, crossed back towards the mean
  std::optional<double> exit_width;   // outer exit level, if any
  std::optional<uint64_t> min_periods;
  bool delay_open = false;            // open on any row beyond the level, not only on the crossing
  bool zscore = false;                // score against the rolling mean and std, or take the value
  double long_signal = 0.0;
  double short_signal = 0.0;
  double close_signal = 0.0;
};

// Walks the first `rows` rows of the driving column, scoring each against its rolling mean m and
// rolling standard deviation s (window, min_periods as for ts_vmean_to / ts_vstd_to), and calls
// on_row(i, scored, x, z). A row is scored when x is not null, m is not NaN and s > 0; then
// z = (x - m) / s. Both statistics come from one walk of the window sums, so they are the
// kernels' values without storing either sequence.
template <class View, class OnRow>
void walk_band_scores(const View& view, int64_t rows, uint64_t window, std::optional<uint64_t> min_periods,
                      OnRow&& on_row) {
  // The spread's minimum is the mean's raised to 2, so where s has enough values m has too.
  const uint64_t std_min = effective_min_periods(window, min_periods, 2);
  WindowSums state;
  walk_window(view, window, state, [&](int64_t i, Element x, const WindowSums& sums) {
    if (i >= rows) return;
    if (!x.valid || sums.n < std_min) return on_row(i, false, x.value, 0.0);
    const double m = sums.mean();
    const double s = window_std(sums);
    if (std::isnan(m) || !(s > 0.0)) return on_row(i, false, x.value, 0.0);
    on_row(i, true, x.value, (x.value - m) / s);
  });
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

// The position after each row: long_signal, short_signal or close_signal (flat, the start).
template <class T>
Column boll(const NumericView<T>& driving, const StrategyFilter* filter, const BollParams& kw);

extern template Column boll(const NumericView<int32_t>&, const StrategyFilter*, const BollParams&);
extern template Column boll(const NumericView<int64_t>&, const StrategyFilter*, const BollParams&);
extern template Column boll(const NumericView<float>&, const StrategyFilter*, const BollParams&);
extern template Column boll(const NumericView<double>&, const StrategyFilter*, const BollParams&);

}  // namespace kestrel
