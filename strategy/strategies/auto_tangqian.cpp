#include "strategy/strategies/auto_tangqian.h"

#include "strategy/strategies/sized_band.h"

namespace kestrel {
namespace {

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

}  // namespace

Column auto_tangqian(const NumericView<double>& driving, const StrategyFilter* filter, const AutoTangqianParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, AutoTangqianMachine(p, sizing),
                     [&](auto&& on_row) { walk_channel_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
