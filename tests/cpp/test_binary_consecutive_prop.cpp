// The consecutive proportion against counts of the rows' own values.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/binary_distance.h"
#include "kernels/binary_consecutive_prop.h"
#include "kernels/int_power.h"
#include "kernels/binary_pattern_vote.h"
#include "kernels/tick_up_prob.h"
#include "kernels/up_tick_rule.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/boolean_columns.h"

namespace kestrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Consecutive proportion

Values consecutive(const Bools& x, uint64_t window, std::optional<uint64_t> min_periods,
                   std::vector<std::size_t> sizes = {}) {
  // The column is cut into chunks of the given sizes, an empty list meaning one chunk, so the same
  // rows can be compared under different cuts.
  const Column column = bools(x, std::move(sizes));
  // Only x.size() rows of the result, named "x", are read back as optionals, one per input row.
  return rows_of(binary_consecutive_prop(bool_view(column), window, min_periods, "x"), x.size());
}

TEST(BinaryConsecutiveProp, CountsOfTheRowsOwnValue) {
  struct Case {
    const char* what;
    Bools x;
    uint64_t window;
    std::optional<uint64_t> min_periods;
    Values want;
  };
  // With window 4 the default min_periods is 2, so row 0, with one value in its window, is null
  // while row 1, with two, is scored; with window 3 a min_periods of 10 drops to 3, so rows 0 and
  // 1 stay null.
  const Case cases[] = {
      {"worked example", {T, T, F, T}, 3, 1, {0.5, 1.0, 0.0, 0.5}},
      {"min_periods defaults to window / 2", {T, T, F, T}, 4, null, {null, 1.0, 0.0, 2.0 / 3.0}},
      {"min_periods capped at the window", {T, T, F, T}, 3, 10, {null, null, 0.0, 0.5}},
      {"the leaving row is removed after the result", {F, T, T, T, F}, 2, 1, {0.5, 0.0, 1.0, 1.0, 0.0}},
      {"a null row beside one value gives 0.5", {T, null, null, F}, 3, 1, {0.5, 0.5, 0.5, 0.5}},
      {"a null row beside two values gives null", {T, F, null}, 3, 1, {0.5, 0.0, null}},
      {"a null row below min_periods gives null", {null, T, null}, 3, 2, {null, null, null}},
      {"window 1: values 0.5, nulls null", {T, null, F, T}, 1, null, {0.5, null, 0.5, 0.5}},
      {"min_periods 0 with no value in the window", {null, null}, 1, 0, {null, null}},
      {"nulls leave the window without touching the counters", {T, null, F, F, null, F, T}, 3, 1,
       {0.5, 0.5, 0.0, 1.0, null, 1.0, 0.0}},
      {"a long run", {F, F, F, F, F, T}, 6, null, {null, null, 1.0, 1.0, 1.0, 0.0}},
      {"empty", {}, 3, null, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    expect_rows(c.want, consecutive(c.x, c.window, c.min_periods));
  }
}

TEST(BinaryConsecutiveProp, ChunkBoundariesDoNotShowAndWindowZeroIsAFault) {
  // The same 300 random rows from seed 7, with a 0.15 null share, serve every window.
  const Bools x = random_bools(300, 7, 0.15);
  for (uint64_t window : {1, 2, 5, 64, 299, 1000}) {
    SCOPED_TRACE("window " + std::to_string(window));
    // The cut sizes 3, 0, 120, 1, 176 sum to the 300 rows and include an empty and a one-row
    // chunk; windows 299 and 1000 reach or pass the column's length.
    expect_rows(consecutive(x, window, 1), consecutive(x, window, 1, {3, 0, 120, 1, 176}));
  }
  const Column column = bools({T});
  // A zero window is refused with Fault even for a one-row column.
  EXPECT_THROW(binary_consecutive_prop(bool_view(column), 0, null, "x"), Fault);
}

}  // namespace
}  // namespace kestrel
