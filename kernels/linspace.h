// Evenly spaced ranges.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"
#include "core/result.h"

namespace kestrel {

// `count` values from start to end, both included: value i = start + step * i with
// step = (end - start) / (count - 1) (0 for fewer than two values), each computed on its own
// rather than as a running sum. A NaN value is stored as null. One Float64 chunk.
inline Column linspace(double start, double end, int64_t count, std::string name) {
  if (count < 0) throw Error("linspace expects a count of at least 0, got " + std::to_string(count));
  const double step = count >= 2 ? (end - start) / static_cast<double>(count - 1) : 0.0;
  Float64Result out(count);
  for (int64_t i = 0; i < count; ++i) out.push(start + step * static_cast<double>(i));
  return out.finish(std::move(name));
}

}  // namespace kestrel
