// prob_threshold: adding, closing and the order of checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/error.h"
#include "src/strategy_inputs.h"
#include "strategy/filter.h"
#include "strategy/strategies/fix_time.h"
#include "strategy/strategies/martingale.h"
#include "strategy/strategies/prob_threshold.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/rolling_mean_std.h"
#include "tests/cpp/sizing_runs.h"

namespace kestrel {
namespace {

// The filter strings give each row's four flags, N null, T true, F false, in the order long open,
// long stop, short open, short stop, as the cases below show. Trace of the worked example with
// prob_params(1, 2): 0.65 and 0.7 each add one hand up to 2. 0.8 stays at the cap. 0.55 keeps the
// long. 0.45 closes it to 0. 0.3 and 0.35 open two shorts. 0.52 closes them.
TEST(ProbThreshold, AddsAndCloses) {
  // One scenario: scores fed row by row, optional per-row filter flags, and the position expected
  // after each row.
  struct Case {
    std::string what;
    ProbThresholdParams params;
    std::vector<Opt> probs;
    std::vector<std::string> filters;  // empty: none
    std::vector<double> expected;
  };
  // Cases that cover NaN, a row that both closes and opens, and stop or force flags show that a
  // closing row can flip the side in that same row. They also show that a null score leaves the
  // position and every flag unused, while NaN keeps the position yet still obeys a stop.
  const std::vector<Case> cases = {
      {"worked example", prob_params(1, 2), {0.55, 0.65, 0.7, 0.8, 0.55, 0.45, 0.3, 0.35, 0.52}, {},
       {0, 1, 2, 2, 2, 0, -1, -2, 0}},
      {"the levels themselves count", prob_params(1, 3), {0.6, 0.5, 0.4, 0.5}, {}, {1, 0, -1, 0}},
      {"no room for a second hand", prob_params(1, 1.5), {0.7, 0.7, 0.3, 0.3}, {}, {1, 1, -1, -1}},
      {"per_hand equal to max_hand", prob_params(2, 2), {0.7, 0.9, 0.3, 0.45, 0.7}, {}, {2, 2, -2, -2, 2}},
      {"a short turns long in one row", prob_params(1, 2), {0.3, 0.3, 0.7}, {}, {-1, -2, 1}},
      {"nulls and NaN leave the position", prob_params(1, 2), {kNull, 0.7, kNull, kNaN, 0.1}, {}, {0, 1, 1, 1, -1}},
      // An opening row runs no closing test, even when its own stop filter is true.
      {"adding skips the closing test", prob_params(1, 2), {0.7, 0.7}, {"NNNN", "NTNN"}, {1, 2}},
      {"long_open false runs the closing test instead", prob_params(1, 2), {0.7, 0.7, 0.7},
       {"NNNN", "FNNN", "FTNN"}, {1, 1, 0}},
      {"a stop closes only its own side", prob_params(1, 2), {0.3, 0.45, 0.45, 0.7, 0.55},
       {"NNNN", "NTNN", "NNNT", "NNNN", "NNNT"}, {-1, -1, 0, 1, 1}},
      {"a cap reached runs the closing test", prob_params(1, 1), {0.7, 0.7}, {"NNNN", "TTNN"}, {1, 0}},
      {"short_open false, null permits", prob_params(1, 2), {0.3, 0.3, 0.3}, {"NNFN", "NNNN", "NFNF"}, {0, -1, -2}},
      {"a NaN row still obeys a force", prob_params(1, 2), {0.7, kNaN}, {"NNNN", "NTNN"}, {1, 0}},
      {"null rows ignore forces", prob_params(1, 2), {0.7, kNull}, {"NNNN", "NTNN"}, {1, 1}},
  };
  // The case name travels into expect_positions so a failure names its scenario.
  for (const Case& c : cases) {
    expect_positions(run(kProbThreshold, {c.probs}, c.params, c.filters), c.expected, c.what);
  }
}

// Each case breaks its rule while every rule listed before it holds, or it breaks an earlier rule
// together with a later one. So the message it gets pins the order: hands, long levels, short
// levels, open levels.
TEST(ProbThreshold, ChecksInOrder) {
  struct Case {
    ProbThresholdParams params;
    std::string error;
  };
  const std::string hands = "hand per signal should be less than or equal to max hand";
  const std::string long_levels = "long open thres should be greater than long stop thres";
  const std::string short_levels = "short open thres should be less than short stop thres";
  const std::string open_levels = "long open thres should be greater than short open thres";
  // A NaN in a compared field fails that field's check, since every comparison with NaN is false.
  const std::vector<Case> cases = {
      {prob_params(2, 1, 0.5, 0.6, 0.6, 0.5), hands},
      {prob_params(kNaN, 1), hands},
      {prob_params(1, kNaN), hands},
      {prob_params(1, 1, 0.5, 0.5, 0.6, 0.5), long_levels},
      {prob_params(1, 1, kNaN, 0.5), long_levels},
      {prob_params(1, 1, 0.6, 0.5, 0.5, 0.5), short_levels},
      {prob_params(1, 1, 0.6, 0.5, 0.4, kNaN), short_levels},
      {prob_params(1, 1, 0.4, 0.3, 0.4, 0.5), open_levels},
      {prob_params(1, 1, 0.4, 0.3, 0.45, 0.5), open_levels},
      {prob_params(1, 1), "(no error)"},
  };
  // error_of yields the thrown message, or "(no error)" when the run completes. A single score of
  // 0.5 is enough, since the checks fail before any row is read.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { run(kProbThreshold, {{0.5}}, c.params); }), c.error);
}

// Chunked columns with nulls read like one chunk, and a filter column shorter than the scores
// ends the pass there.
TEST(ProbThreshold, ChunksAndShortFilters) {
  const std::vector<Opt> xs = {0.7, kNull, 0.3, 0.3, 0.65, 0.9, kNull, 0.2, 0.55};
  // The split is two rows, then an empty chunk, then the remaining seven. The empty chunk must not
  // shift or drop rows.
  const std::vector<std::vector<Opt>> chunked = {{xs.begin(), xs.begin() + 2}, {}, {xs.begin() + 2, xs.end()}};
  const ProbThresholdParams pp = prob_params(1, 2);
  expect_positions(run(kProbThreshold, chunked, pp), run(kProbThreshold, {xs}, pp), "prob_threshold");

  // Three filter rows against five scores, so the output length of 3 shows the pass stops at the
  // shorter filter.
  const FilterColumns f({"NNNN", "NNNN", "NNNN"});
  const Column x = float_column({{2.0, 2.0, 2.0, 2.0, 2.0}});
  EXPECT_EQ(positions(prob_threshold(NumericView<double>(x), &*f.filter, pp)).size(), 3u);
}

}  // namespace
}  // namespace kestrel
