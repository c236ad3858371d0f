// Evenly spaced ranges.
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
// Evenly spaced ranges

TEST(Linspace, ValuesAndCounts) {
  // Each case lists start, end, count and the expected rows. Count 0 expects no rows and count 1
  // expects only the start. Reversed ends give a falling range: 10 to 0 in 3 gives 10, 5, 0.
  const struct {
    double start, end;
    int64_t count;
    Opt<double> want;
  } cases[] = {
      {0, 1, 5, {0.0, 0.25, 0.5, 0.75, 1.0}},
      {2, 2, 3, {2.0, 2.0, 2.0}},
      {10, 0, 3, {10.0, 5.0, 0.0}},
      {3, 9, 1, {3.0}},
      {3, 9, 0, {}},
      {N, 1, 3, {null, null, null}},
      {0, INFINITY, 3, {null, INFINITY, INFINITY}},  // 0 + inf * 0 is NaN
      // Each value is start + step * i, not a running sum: 0.1 * 3 != 0.1 + 0.1 + 0.1.
      {0, 0.9, 10, {0.0, 0.1, 0.2, 0.30000000000000004, 0.4, 0.5, 0.6000000000000001, 0.7000000000000001, 0.8, 0.9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + " " + std::to_string(c.end) + " " + std::to_string(c.count));
    // The result takes the name it is given and must come back as a single chunk, whatever the
    // count.
    const Column out = linspace(c.start, c.end, c.count, "s");
    EXPECT_EQ(out.name, "s");
    ASSERT_EQ(out.chunks.size(), 1u);
    // The expected and actual rows are compared by expect_doubles.
    expect_doubles(c.want, rows_of<double>(out).values);
  }
  // A negative count is an error whose message repeats the count. Zero passes, as the count-0 case
  // above shows.
  EXPECT_EQ(error_of([] { linspace(0, 1, -3, "s"); }), "linspace expects a count of at least 0, got -3");
}

}  // namespace
}  // namespace kestrel
