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

// The position after each row: long_signal, short_signal or close_signal (flat, the start).
Column boll(const NumericView<double>& driving, const StrategyFilter* filter, const BollParams& kw);

}  // namespace kestrel
