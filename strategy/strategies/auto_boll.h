// The adaptive Bollinger strategy: the band machine on a price, each opening sized by the
// balance of wins and losses among the most recent trades.
#pragma once

#include <cstdint>
#include <optional>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"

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

// The position after each row. Throws Error for a position map it cannot use.
Column auto_boll(const NumericView<double>& driving, const StrategyFilter* filter, const AutoBollParams& p);

}  // namespace kestrel
