// The rolling mean and standard deviation as columns: the statistics the band strategies score
// against, which the engines compute in the same walk as their scores and never store. The tests
// compare those walks with these columns.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "kernels/moments.h"
#include "kernels/rolling_skew_kurt.h"
#include "kernels/window.h"

namespace kestrel::test {

// Rolling mean of the valid values; no result until min_periods valid values are in the window.
template <class View>
Column rolling_mean(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<SumsBlock>(view, window, effective_min_periods(window, min_periods), std::move(name),
                                    [](const SumsBlock& b, double* values) {
                                      BlockScores s;
                                      score_block(b, s);
                                      std::copy_n(s.mean, b.count, values);
                                    });
}

// Rolling standard deviation; needs at least two valid values.
template <class View>
Column rolling_std(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  return block_statistic<SumsBlock>(view, window, effective_min_periods(window, min_periods, 2), std::move(name),
                                    [](const SumsBlock& b, double* values) {
                                      BlockScores s;
                                      score_block(b, s);
                                      std::copy_n(s.std, b.count, values);
                                    });
}

}  // namespace kestrel::test
