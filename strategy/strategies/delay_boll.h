// The delayed Bollinger strategy: a breakout of the score only arms it; it enters when the score
// falls back through an inner level, or at once when it crosses an outer chase level.
#pragma once

#include <cstdint>
#include <optional>

#include "core/views.h"
#include "strategy/filter.h"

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

// The position after each row. Throws Error unless stop_width < delay_width < open_width, and
// open_width < chase_param when a chase level is given.
Column delay_boll(const NumericView<double>& driving, const StrategyFilter* filter, const DelayBollParams& p);

}  // namespace kestrel
