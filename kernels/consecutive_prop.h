// The binary consecutive proportion: for every row of a Boolean column, the share of the other
// non-null values of its trailing window that equal the row's own value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "src/adapters.h"

namespace kestrel {

// Counts of the non-null values in the window, one counter per value.
struct BoolCounts {
  uint64_t valid = 0;
  int32_t trues = 0;
  int32_t falses = 0;

  void add(bool x) {
    ++valid;
    ++(x ? trues : falses);
  }
  void remove(bool x) {
    --valid;
    --(x ? trues : falses);
  }
  // The row's result with the row inside the window: NaN (no result) below min_valid values,
  // 0.5 for a lone value, otherwise (k - 1) / (c - 1) for the row's own value.
  double proportion(std::optional<bool> x, uint64_t min_valid) const;
};

// One result per row, in one chunk; window 0 is a fault. min_periods defaults to window / 2 and
// is capped at the window.
Column binary_consecutive_prop_to(const BoolView& view, uint64_t window, std::optional<uint64_t> min_periods,
                                  std::string name);

}  // namespace kestrel
