#include "strategy/strategies/auto_boll.h"

#include "strategy/strategies/band.h"

namespace kestrel {
namespace {

// The sides are read from the position against close_signal, since a sized position equals
// neither signal: above is long, below is short, equal is flat (a NaN position is on no side).
template <bool kDelayOpen>
class AutoBollMachine {
 public:
  AutoBollMachine(const AutoBollParams& p, AdaptiveSizing& sizing)
      : open_(p.open_width),
        stop_(p.stop_width),
        long_(p.long_signal),
        short_(p.short_signal),
        close_(p.close_signal),
        position_(p.close_signal),
        sizing_(&sizing) {}

  double position() const { return position_; }

  // One scored row: price x, score z.
  void step(double x, double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (kDelayOpen || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (kDelayOpen || prev_ > -open_) && f.short_open.permits();
    if (position_ <= close_) {
      if (long_condition) return open(x, z, long_);
      if (position_ == close_ && short_condition) return open(x, z, short_);
    } else if (position_ > close_) {
      if (short_condition) return open(x, z, short_);  // a reversal records no trade
    }
    if (position_ != close_ && band_close(prev_, z, stop_, f)) {
      sizing_->close(position_, x);
      position_ = close_;
    }
    prev_ = z;
  }

 private:
  void open(double x, double z, double signal) {
    position_ = sizing_->open(x, signal);
    prev_ = z;
  }

  const double open_, stop_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;
  // Kept apart from the machine, so that the machine's own scalars can stay in registers.
  AdaptiveSizing* sizing_;
};

}  // namespace

template <class T>
Column auto_boll(const NumericView<T>& driving, const StrategyFilter* filter, const AutoBollParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_band_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return with_flag(p.delay_open, [&](auto delay_open) {
      return band_pass(rows, filter_rows, AutoBollMachine<decltype(delay_open)::value>(p, sizing),
                       [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
    });
  });
}

template Column auto_boll(const NumericView<int32_t>&, const StrategyFilter*, const AutoBollParams&);
template Column auto_boll(const NumericView<int64_t>&, const StrategyFilter*, const AutoBollParams&);
template Column auto_boll(const NumericView<float>&, const StrategyFilter*, const AutoBollParams&);
template Column auto_boll(const NumericView<double>&, const StrategyFilter*, const AutoBollParams&);

}  // namespace kestrel
