// Rolling features over valid values: mean, standard deviation, skewness and kurtosis.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "core/result.h"

namespace kestrel {

// One statistic per row from a block walk: form(block, values) fills the statistic of each of the
// block's rows, and a row whose window holds fewer than min_valid valid values gets no result.
template <class Block, class View, class Form>
Column block_statistic(const View& view, uint64_t window, uint64_t min_valid, std::string name, Form&& form) {
  const auto least = static_cast<double>(min_valid);
  Float64Result out(view.length);
  walk_blocks<Block>(view, window, [&](int64_t, const Block& b) {
    double values[Block::kRows];
    form(b, values);
    for (int j = 0; j < b.count; ++j) out.push(b.n[j] >= least, values[j]);
  });
  return out.finish(std::move(name));
}

// Rolling mean of the valid values; no result until min_periods valid values are in the window.
template <class View>
Column ts_vmean_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<SumsBlock>(view, window, effective_min_periods(window, min_periods), std::move(name),
                                    [](const SumsBlock& b, double* values) {
                                      BlockScores s;
                                      score_block(b, s);
                                      std::copy_n(s.mean, b.count, values);
                                    });
}

// Rolling standard deviation; needs at least two valid values.
template <class View>
Column ts_vstd_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<SumsBlock>(view, window, effective_min_periods(window, min_periods, 2), std::move(name),
                                    [](const SumsBlock& b, double* values) {
                                      BlockScores s;
                                      score_block(b, s);
                                      std::copy_n(s.std, b.count, values);
                                    });
}

// Rolling sample skewness; at least 3 valid values in the window, whatever min_periods asks.
template <class View>
Column ts_vskew_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<MomentBlock<3>>(view, window, effective_min_periods(window, min_periods, 3), std::move(name),
                                         skew_block);
}

// Rolling sample excess kurtosis; at least 4 valid values in the window.
template <class View>
Column ts_vkurt_to(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<MomentBlock<4>>(view, window, effective_min_periods(window, min_periods, 4), std::move(name),
                                         kurt_block);
}

}  // namespace kestrel
