// The fixed-time strategy: a score mapped to a position that is held for a fixed number of rows.
#pragma once

#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/position_map.h"

namespace kestrel {

// The score-to-position map as given: (bounds, positions), one position more than bounds.
using FloatPosMap = std::tuple<std::vector<double>, std::vector<double>>;

struct FixTimeParams {
  uint64_t n = 0;                     // holding time in rows, at least 1
  std::optional<FloatPosMap> pos_map;  // absent: -1.5 and below -> -1, 1.5 and above -> 1, else 0
  bool extend_time = false;           // whether a new signal during a hold restarts the count
};

// The given map (or the default) checked and extended by the lowest and highest finite doubles;
// throws Error for an empty position list or a length mismatch.
PositionMap<double> fix_time_map(const std::optional<FloatPosMap>& pos_map);

// The held position after each row. The filters act on the held position per side: a long one is
// flattened by long_open false or long_stop true, a short one by short_open false or short_stop
// true. Throws Error for a bad map or n = 0.
Column fix_time(const NumericView<double>& driving, const StrategyFilter* filter, const FixTimeParams& params);

}  // namespace kestrel
