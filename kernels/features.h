// Rolling features over valid values: mean, standard deviation, skewness and kurtosis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "src/result.h"

namespace kestrel {

// Rolling mean of the valid values; no result until min_periods valid values are in the window.
template <class View>
Column ts_vmean_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const auto min_valid = static_cast<double>(effective_min_periods(window, min_periods));
  Float64Result out(view.length);
  walk_sums_blocks(view, window, [&](int64_t, const SumsBlock& b) {
    BlockScores s;
    score_block(b, s);
    for (int j = 0; j < b.count; ++j) out.push(b.n[j] >= min_valid, s.mean[j]);
  });
  return out.finish(std::move(name));
}

// Rolling standard deviation; needs at least two valid values.
template <class View>
Column ts_vstd_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const auto min_valid = static_cast<double>(effective_min_periods(window, min_periods, 2));
  Float64Result out(view.length);
  walk_sums_blocks(view, window, [&](int64_t, const SumsBlock& b) {
    BlockScores s;
    score_block(b, s);
    for (int j = 0; j < b.count; ++j) out.push(b.n[j] >= min_valid, s.std[j]);
  });
  return out.finish(std::move(name));
}

// Rolling sample skewness; at least 3 valid values in the window, whatever min_periods asks.
template <class View>
Column ts_vskew_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const auto min_valid = static_cast<double>(effective_min_periods(window, min_periods, 3));
  Float64Result out(view.length);
  walk_blocks<MomentBlock<3>>(view, window, [&](int64_t, const MomentBlock<3>& b) {
    double skew[MomentBlock<3>::kRows];
    skew_block(b, skew);
    for (int j = 0; j < b.count; ++j) out.push(b.n[j] >= min_valid, skew[j]);
  });
  return out.finish(std::move(name));
}

// Rolling sample excess kurtosis; at least 4 valid values in the window.
template <class View>
Column ts_vkurt_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  const auto min_valid = static_cast<double>(effective_min_periods(window, min_periods, 4));
  Float64Result out(view.length);
  walk_blocks<MomentBlock<4>>(view, window, [&](int64_t, const MomentBlock<4>& b) {
    double kurt[MomentBlock<4>::kRows];
    kurt_block(b, kurt);
    for (int j = 0; j < b.count; ++j) out.push(b.n[j] >= min_valid, kurt[j]);
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
