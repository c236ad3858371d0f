// Group numbers from a running sum: consecutive rows form a group until the absolute running sum
// of their values reaches a threshold (volume bars, amount bars).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "core/views.h"

namespace kestrel {

// Labels every row with its group number 0, 1, 2, ...: a value is added to the running sum and
// takes the current group; when |sum| reaches `threshold` the next row opens a new group with the
// sum back at 0. A null row takes the current group and leaves the sum alone. A NaN threshold or
// a NaN in the sum never closes a group; a threshold <= 0 closes one after every value.
// One Int32 chunk per input chunk, never null; the state carries across chunks.
template <class T>
Column compose_by(const NumericView<T>& view, double threshold, std::string name) {
  int32_t group = 0;
  double sum = 0.0;
  int64_t row = 0;
  Column out{std::move(name), int32_type(), {}};
  out.chunks.reserve(std::max<std::size_t>(view.chunks.size(), 1));
  for (const PrimitiveChunk<T>& c : view.chunks) {
    ResultBuilder<int32_t> chunk(c.length);
    for (int64_t i = 0; i < c.length; ++i, ++row) {
      chunk.push(group);
      if (!c.valid(i)) continue;
      sum += static_cast<double>(c.values[i]);
      if (threshold <= std::fabs(sum)) {
        sum = 0.0;
        if (group < std::numeric_limits<int32_t>::max()) {
          ++group;
        } else if (row + 1 < view.length) {
          throw Error("compose_by: more than 2147483648 groups do not fit the Int32 group number");
        }
      }
    }
    out.chunks.push_back(std::make_shared<const OwnedArray>(chunk.finish_array()));
  }
  if (out.chunks.empty()) {  // an empty column still leaves as one (empty) chunk
    out.chunks.push_back(std::make_shared<const OwnedArray>(ResultBuilder<int32_t>(0).finish_array()));
  }
  return out;
}

}  // namespace kestrel
