// Rolling normalisation: the z-score of each value against its own window.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "src/result.h"

namespace kestrel {

// (x - mean) / sample std over the window; null rows, short windows and windows whose variance
// is at or below the guard (or NaN) give no result.
template <class View>
Column ts_vzscore_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  Float64Result out(view.length);
  WindowSums sums;
  walk_window(view, window, sums, [&](int64_t, Element x, const WindowSums& s) {
    if (!x.valid || s.n < min_valid) return out.push_null();
    const double m = s.mean();
    const double var = s.s2 / static_cast<double>(s.n) - m * m;
    if (!(var > kVarianceEpsilon)) return out.push_null();
    const double n = static_cast<double>(s.n);
    out.push((x.value - m) / std::sqrt(var * n / (n - 1.0)));
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
