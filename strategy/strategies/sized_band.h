// What the sized band strategies (auto_boll, auto_tangqian) share: a position asked of the
// adaptive sizing on every opening, and the side-blind band close that hands the trade back to it.
#pragma once

#include "strategy/filter.h"
#include "strategy/position_map.h"
#include "strategy/strategies/band.h"

namespace kestrel {

// The sides are read from the position against close_signal, since a sized position equals
// neither signal: above is long, below is short, equal is flat (a NaN position is on no side).
// `Params` names open_width, stop_width and the three signals.
class SizedBandPosition {
 public:
  template <class Params>
  SizedBandPosition(const Params& p, AdaptiveSizing& sizing)
      : open_(p.open_width),
        stop_(p.stop_width),
        long_(p.long_signal),
        short_(p.short_signal),
        close_(p.close_signal),
        position_(p.close_signal),
        sizing_(&sizing) {}

  double position() const { return position_; }

 protected:
  // Opens at price x with the sized position for `signal`; `score` becomes the previous score.
  void open(double x, double score, double signal) {
    position_ = sizing_->open(x, signal);
    prev_ = score;
  }

  // A row that opened nothing: a held position closes on the band test (the trade is recorded
  // at price x), and `score` becomes the previous score.
  void close_on_band(double x, double score, const FilterRow& f) {
    if (position_ != close_ && band_close(prev_, score, stop_, f)) {
      sizing_->close(position_, x);
      position_ = close_;
    }
    prev_ = score;
  }

  const double open_, stop_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;  // the score of the previous scored row
  // Kept apart from the machine, so that the machine's own scalars can stay in registers.
  AdaptiveSizing* sizing_;
};

// What the SweepTraits (band.h) of both sized band strategies share: each
// machine's own adaptive sizing, made from its position map, which a combination is refused for
// with the single strategy's messages, as a window of 0 is.
template <class Params>
struct SizedSweepTraits {
  static AdaptiveSizing sizing(const Params& p) { return AdaptiveSizing(size_map(p.pos_map)); }
  static void check(const Params& p, const char* name) {
    require_window(p.window, name);
    size_map(p.pos_map);
  }
};

}  // namespace kestrel
