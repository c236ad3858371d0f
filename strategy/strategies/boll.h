// The Bollinger-band strategy.
#pragma once

#include <cstdint>
#include <optional>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/strategies/band.h"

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

// The band machine of one call; the single strategy and the sweep (strategy/sweep/sweep.h) both
// step it, so that their positions are the same. The variants (delay_open, an exit level) are
// fixed for the call and tested per scored row: the branches always go the same way, so they are
// always predicted and one loop serves every variant.
class BollMachine {
 public:
  explicit BollMachine(const BollParams& kw)
      : delay_open_(kw.delay_open),
        exit_level_(kw.exit_width.has_value()),
        open_(kw.open_width),
        stop_(kw.stop_width),
        exit_(kw.exit_width.value_or(0.0)),
        long_(kw.long_signal),
        short_(kw.short_signal),
        close_(kw.close_signal),
        position_(kw.close_signal) {}

  double position() const { return position_; }

  // One scored row with score z.
  void step(double /*x*/, double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (delay_open_ || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (delay_open_ || prev_ > -open_) && f.short_open.permits();
    bool opened = false;
    if (position_ == long_) {
      if (position_ != short_ && short_condition) {
        position_ = short_;
        opened = true;
      }
    } else if (long_condition) {
      position_ = long_;
      opened = true;
    } else if (position_ != short_ && short_condition) {
      position_ = short_;
      opened = true;
    }
    // The closing tests ignore the side held: either crossing and either force close it.
    if (!opened && position_ != close_) {
      bool close = band_close(prev_, z, stop_, f);
      if (exit_level_) close = close || z >= exit_ || z <= -exit_;
      if (close) position_ = close_;
    }
    prev_ = z;
  }

 private:
  const bool delay_open_, exit_level_;
  const double open_, stop_, exit_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;
};


template <>
struct SweepTraits<BollParams> {
  static ScoreKey key(const BollParams& p) {
    if (!p.zscore) return {false, 0, std::nullopt};
    return {true, p.window, p.min_periods};
  }
  static StoredScores scores(const NumericView<double>& price, const BollParams& p, int64_t rows) {
    return band_scores(price, p.zscore, p.window, p.min_periods, rows);
  }
  static NoSizing sizing(const BollParams&) { return {}; }
  static BollMachine machine(const BollParams& p, NoSizing&) { return BollMachine(p); }
  // Without zscore the window is unused: 0 stands for none, as boll takes it.
  static void check(const BollParams& p, const char* name) {
    if (p.zscore) require_window(p.window, name, " with zscore");
  }
};

// The position after each row: long_signal, short_signal or close_signal (flat, the start).
Column boll(const NumericView<double>& driving, const StrategyFilter* filter, const BollParams& kw);

}  // namespace kestrel
