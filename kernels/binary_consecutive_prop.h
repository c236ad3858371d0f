// The binary consecutive proportion: for every row of a Boolean column, the share of the other
// non-null values of its trailing window that equal the row's own value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/column.h"
#include "core/views.h"

namespace kestrel {

// The window state: the number of non-null values, and one counter per value. Values arrive as
// the Boolean cursor gives them, true as 1.0 and false as 0.0.
struct BoolCounts {
  uint64_t valid = 0;
  int32_t trues = 0;
  int32_t falses = 0;

  void add(double x) {
    ++valid;
    ++(x != 0.0 ? trues : falses);
  }
  void remove(double x) {
    --valid;
    --(x != 0.0 ? trues : falses);
  }
  // The row's result with the row inside the window: NaN (no result) below min_valid values,
  // 0.5 for a lone value whatever the row holds, NaN for a null row, otherwise (k - 1) / (c - 1)
  // with k the counter of the row's own value.
  double proportion(Element x, uint64_t min_valid) const;
};

// One result per row, in one chunk; window 0 is a fault. min_periods defaults to window / 2 and
// is capped at the window.
Column binary_consecutive_prop(const BoolView& view, uint64_t window, std::optional<uint64_t> min_periods,
                                  std::string name);

}  // namespace kestrel
