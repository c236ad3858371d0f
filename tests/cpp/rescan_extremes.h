// The rolling maximum and minimum kept as the plain rescan: the current extreme and its position
// only, and a rescan of the whole window whenever that position leaves it. O(window) per row on
// a monotone column, but short and literal; the queue kernels are checked against it.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace kestrel::reference {

// Values in the column's own type (integers compared as integers); nullopt is a null row.
template <class T>
using Rows = std::vector<std::optional<T>>;

// Whether `x` replaces the current extreme `kept`: at least as far out in the direction of the
// extreme, or `kept` is NaN and `x` is not. A NaN never replaces a number.
template <bool kMax, class T>
bool replaces(T x, T kept) {
  if constexpr (std::is_floating_point_v<T>) {
    if (std::isnan(kept) && !std::isnan(x)) return true;
  }
  return kMax ? x >= kept : x <= kept;
}

template <bool kMax, class T>
std::vector<double> rescan_extreme(const Rows<T>& col, uint64_t window, std::optional<uint64_t> min_periods) {
  const uint64_t len = col.size();
  const uint64_t w = std::min<uint64_t>(window, len);
  const uint64_t mp = min_periods ? *min_periods : w / 2;
  std::vector<double> out(len);
  uint64_t n = 0;
  bool has = false;
  T value{};
  uint64_t at = 0;
  for (uint64_t i = 0; i < len; ++i) {
    if (col[i]) {
      ++n;
      if (!has) {
        has = true;
        value = *col[i];
        at = i;
      }
    }
    if (i + 1 >= w && has && at < i + 1 - w) {
      const uint64_t s = i + 1 - w;
      has = col[s].has_value();
      if (has) {
        value = *col[s];
        at = s;
      }
      for (uint64_t k = s; k <= i; ++k) {
        if (col[k] && (!has || replaces<kMax>(*col[k], value))) {
          has = true;
          value = *col[k];
          at = k;
        }
      }
    } else if (col[i] && (!has || replaces<kMax>(*col[i], value))) {
      has = true;
      value = *col[i];
      at = i;
    }
    out[i] = (n < mp || !has) ? std::numeric_limits<double>::quiet_NaN() : static_cast<double>(value);
    if (i + 1 >= w && col[i + 1 - w]) --n;
  }
  return out;
}

}  // namespace kestrel::reference
