#include "strategy/strategies/auto_tangqian.h"

#include "strategy/strategies/band.h"

namespace kestrel {
namespace {

// Sides as in auto_boll: read from the position against close_signal.
class AutoTangQiAnMachine {
 public:
  AutoTangQiAnMachine(const AutoTangQiAnParams& p, AdaptiveSizing& sizing)
      : open_(p.open_width),
        stop_(p.stop_width),
        long_(p.long_signal),
        short_(p.short_signal),
        close_(p.close_signal),
        position_(p.close_signal),
        sizing_(&sizing) {}

  double position() const { return position_; }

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
    if (position_ != close_ && band_close(prev_, score, stop_, f)) {
      sizing_->close(position_, x);
      position_ = close_;
    }
    prev_ = score;
  }

 private:
  void open(double x, double score, double signal) {
    position_ = sizing_->open(x, signal);
    prev_ = score;
  }

  const double open_, stop_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;  // the channel score of the previous scored row
  // Kept apart from the machine, so that the machine's own scalars can stay in registers.
  AdaptiveSizing* sizing_;
};

}  // namespace

template <class T>
Column auto_tangqian(const NumericView<T>& driving, const StrategyFilter* filter, const AutoTangQiAnParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_band_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, AutoTangQiAnMachine(p, sizing),
                     [&](auto&& on_row) { walk_channel_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

template Column auto_tangqian(const NumericView<int32_t>&, const StrategyFilter*, const AutoTangQiAnParams&);
template Column auto_tangqian(const NumericView<int64_t>&, const StrategyFilter*, const AutoTangQiAnParams&);
template Column auto_tangqian(const NumericView<float>&, const StrategyFilter*, const AutoTangQiAnParams&);
template Column auto_tangqian(const NumericView<double>&, const StrategyFilter*, const AutoTangQiAnParams&);

}  // namespace kestrel
