#include "strategy/strategies/delay_boll.h"

#include "core/error.h"
#include "strategy/strategies/band.h"

namespace kestrel {
namespace {

// The steps of a scored row run in a fixed order, each on the result of the one before: entry if
// armed at the start of the row, arming if not, the chase, then the closing test (which also
// sees a position entered on this very row). Whether there is a chase level is fixed for the call
// and tested per scored row: the branch always goes the same way, which measured as fast as a
// loop compiled per case.
class DelayBollMachine {
 public:
  explicit DelayBollMachine(const DelayBollParams& p)
      : chase_level_(p.chase_param.has_value()),
        open_(p.open_width),
        stop_(p.stop_width),
        delay_(p.delay_width),
        chase_(p.chase_param.value_or(0.0)),
        long_(p.long_signal),
        short_(p.short_signal),
        close_(p.close_signal),
        position_(p.close_signal) {}

  double position() const { return position_; }

  // One scored row with score z.
  void step(double /*x*/, double z, const FilterRow& f) {
    const bool long_ok = f.long_open.permits();
    const bool short_ok = f.short_open.permits();
    if (armed_) {
      // Back through the delay level from outside the band, whichever side is held.
      if (prev_ > delay_ && z <= delay_ && long_ok) {
        enter(long_);
      } else if (prev_ < -delay_ && z >= -delay_ && short_ok) {
        enter(short_);
      }
    } else {
      const bool up = z >= open_ && long_ok;
      const bool down = z <= -open_ && short_ok;
      // Arming looks for the opposite side only; a NaN position never arms.
      if (position_ == close_) {
        armed_ = up || down;
      } else if (position_ < close_) {
        armed_ = up;
      } else if (position_ > close_) {
        armed_ = down;
      }
    }
    if (chase_level_) {
      if (z >= chase_ && prev_ < chase_ && long_ok) {
        enter(long_);
      } else if (z <= -chase_ && prev_ > -chase_ && short_ok) {
        enter(short_);
      }
    }
    if (position_ != close_ && band_close(prev_, z, stop_, f)) {
      position_ = close_;
      armed_ = false;
    }
    prev_ = z;
  }

 private:
  void enter(double signal) {
    position_ = signal;
    armed_ = false;
  }

  const bool chase_level_;
  const double open_, stop_, delay_, chase_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;
  bool armed_ = false;
};

// The widths must nest: stop < delay < open (< chase). Written as negations so that a NaN width
// fails its check.
void check_widths(const DelayBollParams& p) {
  if (!(p.stop_width < p.delay_width && p.delay_width < p.open_width)) {
    throw Error("delay_width should be greater than stop_width and less than open_width");
  }
  if (p.chase_param && !(p.open_width < *p.chase_param)) throw Error("open_width should be less than chase_param");
}

}  // namespace

Column delay_boll(const NumericView<double>& driving, const StrategyFilter* filter, const DelayBollParams& p) {
  check_widths(p);
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, DelayBollMachine(p),
                     [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
