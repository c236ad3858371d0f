// fix_time: holding for n rows, filters, the block lookup and the order of checks.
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

// Each case runs fix_time on one score column through run and compares with expect_positions; the
// first fix_params argument is n and the second, going by the case names, decides whether a
// renewed signal restarts the count. In the worked example with n 2, the 2.0 on row 1 opens a long
// that row 2 keeps although 0.3 alone maps to 0, row 3 is flat, the -1.6 on row 4 opens a short
// that the null row 5 keeps, and row 6 is flat again.
TEST(FixTime, HoldsForNRows) {
  struct Case {
    std::string what;
    FixTimeParams params;
    std::vector<Opt> scores;
    std::vector<double> expected;
  };
  // The edge cases pin the default map: exactly 1.5 and -1.5 open a side, while 1.4, -1.4 and -0.0
  // stay flat. An infinite score matches no interval and gives NaN, which is then held like any
  // position. With the bounds {5.0, 0.0} the intervals overlap and the later one wins, so 3.0 maps
  // to 30 and -3.0 to 10.
  const std::vector<Case> cases = {
      {"worked example", fix_params(2, false), {0, 2.0, 0.3, 0.1, -1.6, kNull, 0.2, 0.0}, {0, 1, 1, 0, -1, -1, 0, 0}},
      {"a renewal keeps the count", fix_params(2, false), {2.0, 1.8, 0.0, 0.0}, {1, 1, 0, 0}},
      {"a renewal restarts the count", fix_params(2, true), {2.0, 1.8, 0.0, 0.0}, {1, 1, 1, 0}},
      {"the opposite signal inherits the count", fix_params(3, false), {2.0, -2.0, 0.0, 0.0}, {1, -1, -1, 0}},
      {"the map's edges", fix_params(1, false), {-1.5, 1.5, 1.4, -1.4, -0.0}, {-1, 1, 0, 0, 0}},
      {"n 1: the signal row only", fix_params(1, true), {2.0, 0.0, -3.0, -3.0, kNull}, {1, 0, -1, -1, 0}},
      {"a NaN score is held as null", fix_params(3, false), {kNaN, 0.0, 0.0, 0.0}, {kNaN, kNaN, kNaN, 0}},
      {"infinities match no interval", fix_params(2, false), {kInf, 0.0, 0.0, -kInf}, {kNaN, kNaN, 0, kNaN}},
      {"a hold ending on a signal row restarts", fix_params(2, false), {2.0, 0.0, 2.0, 0.0, 0.0}, {1, 1, 1, 1, 0}},
      {"null rows count down and keep the hold", fix_params(3, false), {-2.0, kNull, kNull, kNull}, {-1, -1, -1, 0}},
      {"zero in an outer interval never ends a hold at once",
       fix_params(3, false, FloatPosMap{{0.0, 5.0}, {-1.0, 1.0, 0.0}}),
       {1.0, 6.0, 6.0, 6.0, -1.0},
       {1, 1, 1, 0, -1}},
      {"a later matching interval wins", fix_params(1, false, FloatPosMap{{5.0, 0.0}, {10.0, 20.0, 30.0}}),
       {3.0, -3.0},
       {30, 10}},
  };
  // The case name goes with each comparison so that a failing row points at its case.
  for (const Case& c : cases) {
    expect_positions(run(kFixTime, {c.scores}, c.params), c.expected, c.what);
  }
}

// Every case holds for four rows. Each string gives one row's four filter values as T, F or N,
// where N is null going by the case names. A false first letter flattens a held long, and later T
// letters do not reopen it. A T closes only the side it belongs to: in the third case the letters
// on row 3 close the short, while the same letters on row 0 leave the new long open.
TEST(FixTime, FiltersGateTheHeldSide) {
  struct Case {
    std::string what;
    std::vector<Opt> scores;
    std::vector<std::string> filters;
    std::vector<double> expected;
  };
  // In the renewed-signal case, row 0's T closes the fresh long at once, so it shows 0. Row 1's
  // renewed 2.0 is taken again, and row 2's F flattens it. The last case shows filters still act
  // on null rows inside a hold.
  const std::vector<Case> cases = {
      {"long_open false flattens for the rest of the hold", {2.0, 0.0, 0.0, 0.0, 0.0},
       {"NNNN", "FNNN", "TNNN", "TNNN", "TNNN"}, {1, 0, 0, 0, 0}},
      {"null permits, null and false force nothing", {2.0, 0.0, -2.0, 0.0},
       {"NNNN", "NFNN", "NNNF", "TNTN"}, {1, 1, -1, -1}},
      {"a stop closes only its own side", {2.0, 0.0, -2.0, 0.0},
       {"NNNT", "NNFN", "NTNN", "NNNT"}, {1, 1, -1, 0}},
      {"a renewed signal after a filter close is taken again", {2.0, 2.0, 2.0}, {"NTNN", "NNNN", "FNNN"}, {0, 1, 0}},
      {"filters apply on null rows", {-2.0, kNull, kNull}, {"NNNN", "NNNN", "NNFN"}, {-1, -1, 0}},
  };
  for (const Case& c : cases) {
    expect_positions(run(kFixTime, {c.scores}, fix_params(4, false), c.filters), c.expected, c.what);
  }
}

// The block lookup fix_time uses equals get_pos key by key, on bounds, between them, beyond the
// finite doubles, for NaN, and on maps whose intervals overlap or outnumber the positions.
TEST(FixTime, BlockLookupEqualsGetPos) {
  // The keys 1.5 and -1.5, together with their nearest doubles toward zero, test which side of a
  // bound is inclusive. -0.0 is set against 0.0, and max and 1e300 sit near the ends of the finite
  // doubles.
  const double big = std::numeric_limits<double>::max();
  const std::vector<double> keys = {-kInf, -big, -1e300, -1.5, -1.4999999999999998, -1.0, -0.0, 0.0, 0.5,
                                    1.4999999999999998, 1.5, 3.0, 1e300, big, kInf, kNaN, -3.0, 5.0};
  // The maps are the default fix_time map, unsorted bounds, a repeated bound (-1.0 twice, leaving
  // an empty interval), two intervals with the same position, and a single interval with no bounds
  // at all.
  const std::vector<PositionMap<double>> maps = {
      fix_time_map(std::nullopt),
      extend_float_bounds({5.0, 0.0}, {10.0, 20.0, 30.0}),
      extend_float_bounds({-1.0, -1.0, 1.0}, {1.0, 2.0, 3.0, 4.0}),
      extend_float_bounds({1.0}, {1.0}),
      extend_float_bounds({}, {7.0}),
  };
  for (std::size_t m = 0; m < maps.size(); ++m) {
    std::vector<double> got(keys.size());
    // get_pos_block writes one result per key into got, which is sized to keys.size() beforehand.
    get_pos_block(keys.data(), got.data(), keys.size(), maps[m]);
    for (std::size_t k = 0; k < keys.size(); ++k) {
      // Each key is checked on its own, with the map index and key in the message, so a mismatch
      // names the exact pair.
      EXPECT_TRUE(same(got[k], get_pos(keys[k], maps[m]))) << "map " << m << " key " << keys[k];
    }
  }
}

// The map is checked before n. The first two cases report the empty positions even though the
// bound length is also wrong. The n-0 cases with a bad map report the map error, and n 0 is
// reported only once the map is valid.
TEST(FixTime, ChecksInOrder) {
  struct Case {
    FixTimeParams params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {fix_params(0, false, FloatPosMap{{1.0}, {}}), "pos vec should not be empty"},
      {fix_params(0, false, FloatPosMap{{}, {}}), "pos vec should not be empty"},
      {fix_params(0, false, FloatPosMap{{1.0, 2.0}, {1.0, 2.0}}), "bound vec length should be pos vec length - 1"},
      {fix_params(0, false, FloatPosMap{{}, {1.0, 2.0}}), "bound vec length should be pos vec length - 1"},
      {fix_params(0, false), "n should be greater than or equal to 1"},
      {fix_params(0, true, FloatPosMap{{}, {7.0}}), "n should be greater than or equal to 1"},
      {fix_params(1, false, FloatPosMap{{}, {7.0}}), "(no error)"},
  };
  // Each parameter set runs on a single-row column; error_of gives the thrown message, or "(no
  // error)" when the run succeeds.
  for (const Case& c : cases) EXPECT_EQ(error_of([&] { run(kFixTime, {{1.0}}, c.params); }), c.error);
  // A single interval spanning the finite doubles.
  expect_positions(run(kFixTime, {{-1e300, 0.0, 1e300}}, fix_params(1, false, FloatPosMap{{}, {7.0}})), {7, 7, 7},
                   "one interval");
}

// Chunked columns with nulls read like one chunk, Int32 scores convert exactly, and a filter
// column shorter than the scores ends the pass there.
TEST(FixTime, ChunksValueTypesAndShortFilters) {
  const std::vector<Opt> xs = {0.7, kNull, 0.3, 0.3, 0.65, 0.9, kNull, 0.2, 0.55};
  // The nine scores are split into chunks of 2, 0 and 7 rows, with the empty chunk in the middle.
  const std::vector<std::vector<Opt>> chunked = {{xs.begin(), xs.begin() + 2}, {}, {xs.begin() + 2, xs.end()}};
  const FixTimeParams fp = fix_params(2, true, FloatPosMap{{0.5}, {-1.0, 1.0}});
  // The chunked run is compared with the single-chunk run, not with fixed numbers, so only the
  // chunking can make them differ.
  expect_positions(run(kFixTime, chunked, fp), run(kFixTime, {xs}, fp), "fix_time");

  const Column int_col = test::column_of<int32_t>("i", int32_type(), {0, 2, -2, 1});
  // The Int32 scores {0, 2, -2, 1} with n 1 give {0, 1, -1, 0}; 1 converts to 1.0, which is below
  // the 1.5 bound and stays flat.
  expect_positions(positions(fix_time(Float64View(NumericView<int32_t>(int_col)).view(), nullptr, fix_params(1, false))), {0, 1, -1, 0},
                   "int32");

  const FilterColumns f({"NNNN", "NNNN", "NNNN"});
  const Column x = float_column({{2.0, 2.0, 2.0, 2.0, 2.0}});
  // Three filter rows against five scores yield three positions, so the pass stops at the shorter
  // filter column.
  EXPECT_EQ(positions(fix_time(NumericView<double>(x), &*f.filter, fix_params(1, false))).size(), 3u);
}

}  // namespace
}  // namespace kestrel
