// The delayed Bollinger strategy: a breakout of the score only arms it; it enters when the score
// falls back through an inner level, or at once when it crosses an outer chase level.
#pragma once

#include <cstdint>
#include <optional>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/strategies/band.h"

namespace kestrel {

struct DelayBollParams {
  uint64_t window = 0;
  double open_width = 0.0;             // arming level
  double stop_width = 0.0;             // closing level
  double delay_width = 0.0;            // entry level once armed
  std::optional<double> chase_param;   // immediate entry level; absent: none
  std::optional<uint64_t> min_periods;  // absent: window / 2
  double long_signal = 0.0;
  double short_signal = 0.0;
  double close_signal = 0.0;  // flat; above it is the long side, below it the short side
};

// The delayed band machine of one call; the single strategy and the sweep both step it, so that
// their positions are the same. The steps of a scored row run in a fixed order, each on the result
// of the one before: entry if armed at the start of the row, arming if not, the chase, then the
// closing test (which also sees a position entered on this very row). Whether there is a chase
// level is fixed for the call and tested per scored row: the branch always goes the same way, so
// it is always predicted and one loop serves both cases.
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

// The widths must nest: stop < delay < open (< chase); throws Error otherwise.
void check_delay_boll_widths(const DelayBollParams& p);

template <>
struct SweepTraits<DelayBollParams> {
  static ScoreKey key(const DelayBollParams& p) { return {true, p.window, p.min_periods}; }
  static StoredScores scores(const NumericView<double>& price, const DelayBollParams& p, int64_t rows) {
    return band_scores(price, true, p.window, p.min_periods, rows);
  }
  static NoSizing sizing(const DelayBollParams&) { return {}; }
  static DelayBollMachine machine(const DelayBollParams& p, NoSizing&) { return DelayBollMachine(p); }
  static void check(const DelayBollParams& p, const char* name) {
    require_window(p.window, name);
    check_delay_boll_widths(p);
  }
};

// The position after each row. Throws Error unless stop_width < delay_width < open_width, and
// open_width < chase_param when a chase level is given.
Column delay_boll(const NumericView<double>& driving, const StrategyFilter* filter, const DelayBollParams& p);

}  // namespace kestrel
