// The Donchian-channel strategy: a breakout beyond the highest or lowest price of the preceding
// rows by a margin of rolling standard deviations opens a position, sized as in auto_boll; the
// price falling back towards the channel middle closes it.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "kernels/rolling_extremes.h"
#include "kernels/moments.h"
#include "kernels/window.h"
#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"
#include "strategy/strategies/sized_band.h"

namespace kestrel {

struct AutoTangqianParams {
  uint64_t window = 0;                  // channel and volatility window
  double open_width = 0.0;              // breakout margin, in standard deviations
  double stop_width = 0.0;              // closing level, in standard deviations from the middle
  std::optional<uint64_t> min_periods;  // absent: window / 2
  std::optional<IntPosMap> pos_map;     // absent: bounds -4, -2, 2 and factors 1.0, 0.75, 0.5, 0.25
  double long_signal = 0.0;
  double short_signal = 0.0;
  double close_signal = 0.0;
};

// The window state of the channel: the running sums of the spread and both extremes.
struct ChannelWindow {
  explicit ChannelWindow(uint64_t limit) : top(limit), bottom(limit) {}
  void add(double x) {
    sums.add(x);
    top.add(x);
    bottom.add(x);
  }
  void remove(double x) {
    sums.remove(x);
    top.remove(x);
    bottom.remove(x);
  }
  RollingSums sums;
  ExtremeWindow<MaxOrder> top;
  ExtremeWindow<MinOrder> bottom;
};

// Walks the first `rows` rows of the driving column and calls on_row(i, scored, x, top, bottom,
// spread). The channel of row i is the rolling maximum (top) and minimum (bottom) of row i - 1
// (NaN on row 0), as rolling_max / rolling_min give them with min_periods passed as given (window
// / 2 when absent, which is not the extremes' own default on a column shorter than the window);
// the spread is the rolling standard deviation of row i with the same window and min_periods. A
// row is scored when x is not null, both channel bounds are numbers, the spread exceeds
// the variance guard (kVarianceEpsilon) and neither the channel's rows nor the spread's hold a NaN or an infinity
// (the spread is then NaN). One walk keeps the window sums and both extremes.
template <class View, class OnRow>
void walk_channel_scores(const View& view, int64_t rows, uint64_t window, std::optional<uint64_t> min_periods,
                         OnRow&& on_row) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const uint64_t given = min_periods.value_or(window / 2);
  const ExtremeWindowRule rule = ExtremeWindowRule::of(window, given, view.length);
  const auto std_min = static_cast<double>(effective_min_periods(window, given, 2));
  double prev_top = kNaN, prev_bottom = kNaN;
  ChannelWindow state(rule.window);
  walk_window_as_given(view, rule.window, state, [&](int64_t i, Element x, const ChannelWindow& w) {
    if (i >= rows) return;
    const double u = prev_top, d = prev_bottom;
    // The channel of the next row is this row's window: none while that window holds a NaN or
    // an infinity (the extremes pass over a NaN, but an infinity would be the extreme).
    const bool enough = w.top.count() >= rule.min_periods && w.sums.nonfinite == 0;
    prev_top = enough ? w.top.extreme() : kNaN;
    prev_bottom = enough ? w.bottom.extreme() : kNaN;
    if (!x.valid || std::isnan(u) || std::isnan(d) || w.sums.n < std_min) return on_row(i, false, x.value, u, d, 0.0);
    const double s = rolling_std(w.sums);
    if (!(s > kVarianceEpsilon)) return on_row(i, false, x.value, u, d, s);
    on_row(i, true, x.value, u, d, s);
  });
}

// The channel machine of one call, sized by `sizing`; the single strategy and the sweep both step
// it, so that their positions are the same.
class AutoTangqianMachine : public SizedBandPosition {
 public:
  using SizedBandPosition::SizedBandPosition;

  // One scored row: price x, channel top u and bottom d of the rows before, spread s.
  void step(double x, double u, double d, double s, const FilterRow& f) {
    const double margin = s * open_;
    const double score = (x - (u + d) / 2.0) / s;
    const bool long_breakout = x >= u + margin && f.long_open.permits();
    const bool short_breakout = x <= d - margin && f.short_open.permits();
    if (position_ == close_) {
      if (long_breakout) return open(x, score, long_);
      if (short_breakout) return open(x, score, short_);
    } else if (position_ < close_) {
      if (long_breakout) return open(x, score, long_);  // a reversal records no trade
    } else if (position_ > close_) {
      if (short_breakout) return open(x, score, short_);
    }
    close_on_band(x, score, f);
  }
};

// The channel of one walk kept for several machines: a sweep steps many machines over the channel
// of one window, computed once by the same walk a single strategy streams.
struct StoredChannel {
  std::vector<double> x, top, bottom, spread;
  std::vector<uint8_t> scored;

  explicit StoredChannel(int64_t rows)
      : x(static_cast<std::size_t>(rows)),
        top(static_cast<std::size_t>(rows)),
        bottom(static_cast<std::size_t>(rows)),
        spread(static_cast<std::size_t>(rows)),
        scored(static_cast<std::size_t>(rows)) {}

  // The on_row of a walk_channel_scores that fills the store.
  auto recorder() {
    return [this](int64_t i, bool is_scored, double value, double u, double d, double s) {
      const auto k = static_cast<std::size_t>(i);
      x[k] = value;
      top[k] = u;
      bottom[k] = d;
      spread[k] = s;
      scored[k] = is_scored;
    };
  }

  // Steps `machine` on the scored row k.
  template <class Machine>
  void step(Machine& machine, std::size_t k, const FilterRow& f) const {
    machine.step(x[k], top[k], bottom[k], spread[k], f);
  }
};

template <>
struct SweepTraits<AutoTangqianParams> : SizedSweepTraits<AutoTangqianParams> {
  static ScoreKey key(const AutoTangqianParams& p) { return {true, p.window, p.min_periods}; }
  // The channel (and the spread) the machine steps on.
  static StoredChannel scores(const NumericView<double>& price, const AutoTangqianParams& p, int64_t rows) {
    StoredChannel channel(rows);
    with_fastest_view(price, [&](const auto& view) {
      walk_channel_scores(view, rows, p.window, p.min_periods, channel.recorder());
    });
    return channel;
  }
  static AutoTangqianMachine machine(const AutoTangqianParams& p, AdaptiveSizing& sizing) {
    return AutoTangqianMachine(p, sizing);
  }
};

// The position after each row. Throws Error for a position map it cannot use.
Column auto_tangqian(const NumericView<double>& driving, const StrategyFilter* filter, const AutoTangqianParams& p);

}  // namespace kestrel
