// The adaptive Bollinger strategy: the band machine on a price, each opening sized by the
// balance of wins and losses among the most recent trades.
#pragma once

#include <cstdint>
#include <optional>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"
#include "strategy/strategies/sized_band.h"

namespace kestrel {

struct AutoBollParams {
  uint64_t window = 0;
  double open_width = 0.0;
  double stop_width = 0.0;
  std::optional<uint64_t> min_periods;  // absent: window / 2
  std::optional<IntPosMap> pos_map;     // absent: bounds -4, -2, 2 and factors 1.0, 0.75, 0.5, 0.25
  bool delay_open = false;
  double long_signal = 0.0;   // a full long, times the size factor
  double short_signal = 0.0;  // a full short, times the size factor
  double close_signal = 0.0;  // flat; above it is the long side, below it the short side
};

// The adaptive band machine of one call, sized by `sizing`; the single strategy and the sweep both
// step it, so that their positions are the same. delay_open is fixed for the call and tested per
// scored row: the branch always goes the same way, so it is always predicted and one loop serves
// both values.
class AutoBollMachine : public SizedBandPosition {
 public:
  AutoBollMachine(const AutoBollParams& p, AdaptiveSizing& sizing)
      : SizedBandPosition(p, sizing), delay_open_(p.delay_open) {}

  // One scored row: price x, score z.
  void step(double x, double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (delay_open_ || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (delay_open_ || prev_ > -open_) && f.short_open.permits();
    if (position_ <= close_) {
      if (long_condition) return open(x, z, long_);
      if (position_ == close_ && short_condition) return open(x, z, short_);
    } else if (position_ > close_) {
      if (short_condition) return open(x, z, short_);  // a reversal records no trade
    }
    close_on_band(x, z, f);
  }

 private:
  const bool delay_open_;
};

template <>
struct SweepTraits<AutoBollParams> : SizedSweepTraits<AutoBollParams> {
  static ScoreKey key(const AutoBollParams& p) { return {true, p.window, p.min_periods}; }
  static StoredScores scores(const NumericView<double>& price, const AutoBollParams& p, int64_t rows) {
    return band_scores(price, true, p.window, p.min_periods, rows);
  }
  static AutoBollMachine machine(const AutoBollParams& p, AdaptiveSizing& sizing) {
    return AutoBollMachine(p, sizing);
  }
};

// The position after each row. Throws Error for a position map it cannot use.
Column auto_boll(const NumericView<double>& driving, const StrategyFilter* filter, const AutoBollParams& p);

}  // namespace kestrel
