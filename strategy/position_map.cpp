/*
 * Turns user bounds into the extended vectors that interval_lookup walks, and checks a sized
 * strategy's pos_map into a SizeMap. Bracketing the bounds with the type's extremes makes n bounds
 * delimit n + 1 intervals, one per factor. size_map then takes the trade-memory length from the
 * largest absolute bound.
 */
#include "strategy/position_map.h"

#include <cstdlib>

#include "core/error.h"

namespace kestrel {

PositionMap<int32_t> extend_int_bounds(const std::vector<int32_t>& bounds, std::vector<double> positions) {
  PositionMap<int32_t> out{{}, std::move(positions)};
  out.bounds.reserve(bounds.size() + 2);
  out.bounds.push_back(std::numeric_limits<int32_t>::min());
  out.bounds.insert(out.bounds.end(), bounds.begin(), bounds.end());
  out.bounds.push_back(std::numeric_limits<int32_t>::max());
  return out;
}

PositionMap<double> extend_float_bounds(const std::vector<double>& bounds, std::vector<double> positions) {
  PositionMap<double> out{{}, std::move(positions)};
  out.bounds.reserve(bounds.size() + 2);
  out.bounds.push_back(-std::numeric_limits<double>::max());
  out.bounds.insert(out.bounds.end(), bounds.begin(), bounds.end());
  out.bounds.push_back(std::numeric_limits<double>::max());
  return out;
}

SizeMap size_map(const std::optional<IntPosMap>& pos_map) {
  if (!pos_map) return SizeMap{extend_int_bounds({-4, -2, 2}, {1.0, 0.75, 0.5, 0.25}), 3};
  const auto& [bounds, factors] = *pos_map;
  if (factors.empty()) throw Error("pos vec should not be empty");
  // One factor per interval: bounds {-4, -2, 2} extend to five bounds, which make four intervals
  // and so need four factors.
  if (factors.size() != bounds.size() + 1) throw Error("trades num vec length should be pos vec length - 1");
  // The memory length is the largest absolute bound: without bounds there is none, and
  // -2147483648 has no 32-bit absolute value.
  if (bounds.empty()) throw Error("trades num vec should not be empty");
  uint64_t length = 0;
  for (const int32_t b : bounds) {
    if (b == std::numeric_limits<int32_t>::min()) throw Error("trades num vec should not hold -2147483648");
    // For example, bounds {-4, -2, 2} give a memory length of 4.
    length = std::max<uint64_t>(length, static_cast<uint64_t>(std::abs(b)));
  }
  return SizeMap{extend_int_bounds(bounds, factors), length};
}

}  // namespace kestrel
