// Rolling normalisation: the z-score of each value against its own window.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "core/result.h"

namespace kestrel {

// (x - mean) / sample std over the window; null rows, short windows and windows whose variance
// is at or below the guard (or NaN) give no result.
template <class View>
Column rolling_zscore(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const auto min_valid = static_cast<double>(effective_min_periods(window, min_periods));
  Float64Result out(view.length);
  walk_blocks<SumsBlock>(view, window, [&](int64_t, const SumsBlock& b) {
    BlockScores s;
    score_block(b, s);
    // A positive std is exactly a variance above the guard.
    for (int j = 0; j < b.count; ++j) out.push(b.valid[j] && b.n[j] >= min_valid && s.std[j] > 0.0, s.z[j]);
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
