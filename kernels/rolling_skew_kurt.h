// The rolling sample skewness and excess kurtosis of the valid values, and the block walk they share.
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

// Rolling sample skewness; at least 3 valid values in the window, whatever min_periods asks.
template <class View>
Column rolling_skew(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<MomentBlock<3>>(view, window, effective_min_periods(window, min_periods, 3), std::move(name),
                                         skew_block);
}

// Rolling sample excess kurtosis; at least 4 valid values in the window.
template <class View>
Column rolling_kurt(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<MomentBlock<4>>(view, window, effective_min_periods(window, min_periods, 4), std::move(name),
                                         kurt_block);
}

}  // namespace kestrel
