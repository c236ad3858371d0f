// Running-sum groups.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kernels/cut.h"
#include "core/debug_format.h"
#include "kernels/linspace.h"
#include "kernels/compose_by.h"
#include "kernels/zscore.h"
#include "src/cast.h"
#include "core/column.h"
#include "core/error.h"
#include "tests/cpp/columns.h"
#include "tests/cpp/utility_columns.h"

namespace kestrel {
namespace {

// ---------------------------------------------------------------------------------------------
// Running-sum groups

TEST(ComposeBy, GroupNumbers) {
  // Each case bins nullable doubles by a running absolute sum and lists the group id expected per
  // row; a row whose sum reaches the threshold closes its group but stays in it. For {1, 2, 3, 4,
  // 5} with threshold 5 the sums are 1, 3, 6 (closes, reset to 0), then 4, 9 (closes), so the ids
  // are {0, 0, 0, 1, 1}.
  const struct {
    const char* what;
    Opt<double> values;
    double threshold;
    std::vector<std::size_t> chunks;
    std::vector<int32_t> want;
  } cases[] = {
      {"closing row stays in its group", {1, 2, 3, 4, 5}, 5, {}, {0, 0, 0, 1, 1}},
      {"every row reaches the threshold", {5, 5, 5}, 5, {}, {0, 1, 2}},
      {"absolute running sum", {-3, -3, 1}, 5, {}, {0, 0, 1}},
      {"nulls take the current group", {1, null, 4, null}, 5, {}, {0, 0, 0, 1}},
      {"threshold 0", {1, 2, 3}, 0, {}, {0, 1, 2}},
      {"negative threshold, nulls still do not close", {1, null, 3}, -1, {}, {0, 1, 1}},
      {"NaN threshold never closes", {1e9, 2, 3}, N, {}, {0, 0, 0}},
      {"a NaN value stalls the sum for good", {1, N, 10, 10}, 5, {}, {0, 0, 0, 0}},
      {"sum resets to zero, not to the excess", {9, 1, 3, 1}, 5, {}, {0, 1, 1, 1}},
      {"chunks do not reset the state", {1, 2, 3}, 3, {2}, {0, 0, 1}},
      {"empty", {}, 5, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The chunk sizes split the input column; an empty list builds it without a split.
    const Column out = compose_by(NumericView<double>(column_of<double>(c.values, c.chunks)), c.threshold, "q");
    EXPECT_EQ(out.name, "q");
    EXPECT_EQ(out.type, int32_type());
    // Every output row must be non-null, including rows whose input is null, since they take the
    // current group id.
    const Rows<int32_t> rows = rows_of<int32_t>(out);
    std::vector<int32_t> got;
    for (const auto& g : rows.values) {
      ASSERT_TRUE(g.has_value());
      got.push_back(*g);
    }
    EXPECT_EQ(got, c.want);
    // The output keeps the input's chunk layout, as chunk_sizes derives it from the split list and
    // the row count.
    EXPECT_EQ(rows.chunks, chunk_sizes(c.chunks, c.values.size()));
  }
}

TEST(ComposeBy, IntegerAndSinglePrecisionInputsSumAsDoubles) {
  // 2^24 + 1 is not a Float32, but the running sum is a double: 16777216 + 1 + 1 reaches 16777218.
  const Column f = compose_by(NumericView<float>(column_of<float>({16777216.0f, 1.0f, 1.0f, 1.0f})), 16777218.0, "q");
  // The sums are 16777216, 16777217, then 16777218, which reaches the threshold at row 2, so only
  // row 3 opens group 1.
  EXPECT_EQ(rows_of<int32_t>(f).values, (Opt<int32_t>{0, 0, 0, 1}));
  // 2e9 + 2e9 is 4e9, past the Int32 range but exact in the double sum, and it meets the threshold
  // at row 1; the null row then takes the open group 1.
  const Column i = compose_by(NumericView<int32_t>(column_of<int32_t>({2'000'000'000, 2'000'000'000, 1, null})), 4e9, "q");
  EXPECT_EQ(rows_of<int32_t>(i).values, (Opt<int32_t>{0, 0, 1, 1}));
}

}  // namespace
}  // namespace kestrel
