// Binning: intervals, labels, bounds, failures and the sorted search against a scan.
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
// Binning

template <class T>
Opt<double> cut(const Opt<T>& values, const Opt<T>& edges, const Opt<double>& labels, CutParams params,
                std::vector<std::size_t> value_chunks = {}) {
  const Column out = cut(NumericView<T>(column_of<T>(values, std::move(value_chunks))), NumericView<T>(column_of<T>(edges)),
                          NumericView<double>(column_of<double>(labels)), params, "v");
  EXPECT_EQ(out.name, "v");
  EXPECT_EQ(out.chunks.size(), 1u);
  return rows_of<double>(out).values;
}

template <class T>
std::string cut_fails(const Opt<T>& values, const Opt<T>& edges, const Opt<double>& labels, CutParams params) {
  return error_of([&] { cut<T>(values, edges, labels, params); });
}

const CutParams both{true, true}, left{false, true}, right_only{true, false}, left_only{false, false};

// A call of cut on Int64 values and what it should give: the labels, or the failure's message.
template <class Want>
struct CutCase {
  const char* what;
  Opt<int64_t> values, edges;
  Opt<double> labels;
  CutParams params;
  Want want;
};

TEST(Cut, IntervalsLabelsAndBounds) {
  const CutCase<Opt<double>> cases[] = {
      {"right-closed with outer bounds", {1, 5, 10, 3, 7, null}, {3, 7}, {0, 1, 2}, both, {0, 1, 2, 0, 1, null}},
      {"left-closed", {1, 5, 10}, {1, 5, 10}, {10, 20, 30, 40}, left, {20, 30, 40}},
      {"no bounds, left-closed lower edge", {0, 10 - 1}, {0, 10}, {1}, left_only, {1, 1}},
      {"no bounds, right-closed upper edge", {10, 1}, {0, 10}, {1}, right_only, {1, 1}},
      {"null label gives null, NaN label NaN", {1, 5, 10}, {3, 7}, {null, N, 2}, both, {null, N, 2}},
      {"unsorted edges: first matching pair", {5, 1, 9}, {0, 10, 4, 6}, {7, 8, 9}, right_only, {7, 7, 7}},
      {"descending pair never matches", {5}, {10, 0, 4, 6}, {7, 8, 9}, right_only, {9}},
      {"repeated edge: empty interval skipped", {3, 4}, {3, 3, 5}, {0, 1, 2, 3}, both, {0, 2}},
      {"no edges with bounds: one interval", {-5, 0, 9}, {}, {4}, both, {4, 4, 4}},
      {"highest value is in the last right-closed interval", {9223372036854775807}, {0}, {0, 1}, both, {1}},
      {"lowest value is in the first left-closed interval", {-9223372036854775807 - 1}, {0}, {0, 1}, left, {0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_doubles(c.want, cut<int64_t>(c.values, c.edges, c.labels, c.params));
    // Values spread over chunks bin the same and still come back as one chunk.
    if (c.values.size() > 1) expect_doubles(c.want, cut<int64_t>(c.values, c.edges, c.labels, c.params, {1}));
  }
}

TEST(Cut, Failures) {
  const CutCase<const char*> cases[] = {
      {"labels for bounds", {1}, {3, 7}, {0, 1}, both,
       "function cut: Number of labels must be one more than the number of bin edges, label: 2, bins: 2"},
      {"labels without bounds", {1}, {3, 7}, {0, 1, 2}, right_only,
       "function cut: Number of labels must be one fewer than the number of bin edges, label: 3, bins: 2"},
      {"null edges count before they are rejected", {1}, {3, null}, {0, 1}, both,
       "function cut: Number of labels must be one more than the number of bin edges, label: 2, bins: 2"},
      {"null edge", {1}, {3, null}, {0, 1, 2}, both, "function cut: bin edge 1 is null or not representable as i64"},
      {"right-closed lower edge", {5, 0}, {0, 10}, {1}, right_only, "function cut: value: 0 not in bins"},
      {"left-closed upper edge", {10}, {0, 10}, {1}, left_only, "function cut: value: 10 not in bins"},
      {"below every edge, the first failing row is named", {5, -1, -2}, {0, 10}, {1}, right_only,
       "function cut: value: -1 not in bins"},
      {"lowest value, right-closed", {-9223372036854775807 - 1}, {0}, {0, 1}, both,
       "function cut: value: -9223372036854775808 not in bins"},
      {"highest value, left-closed", {9223372036854775807}, {0}, {0, 1}, left,
       "function cut: value: 9223372036854775807 not in bins"},
      {"a single edge holds no interval", {0}, {0}, {}, left_only, "function cut: value: 0 not in bins"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(cut_fails<int64_t>(c.values, c.edges, c.labels, c.params), c.want);
  }
  // Floats: NaN is in no interval; infinities lie beyond the largest finite outer bounds.
  const Opt<double> two = {0, 1, 2};
  EXPECT_EQ(cut_fails<double>({1.0, N}, {0.5, 1.5}, two, both), "function cut: value: NaN not in bins");
  EXPECT_EQ(cut_fails<double>({N}, {0.5, 1.5}, two, left), "function cut: value: NaN not in bins");
  EXPECT_EQ(cut_fails<double>({-INFINITY}, {0.5, 1.5}, two, left), "function cut: value: -inf not in bins");
  EXPECT_EQ(cut_fails<double>({INFINITY}, {0.5, 1.5}, two, both), "function cut: value: inf not in bins");
  EXPECT_EQ(cut_fails<double>({1e-7}, {0.5, 1.5}, {0}, CutParams{true, false}), "function cut: value: 1e-7 not in bins");
  EXPECT_EQ(cut_fails<float>({-std::numeric_limits<float>::max()}, {0.5f}, {0, 1}, both),
            "function cut: value: -3.4028235e38 not in bins");
  EXPECT_EQ(cut_fails<int32_t>({-2147483647 - 1}, {0}, {0, 1}, both), "function cut: value: -2147483648 not in bins");
  EXPECT_EQ(cut_fails<float>({1.0f}, {null}, {0, 1}, both), "function cut: bin edge 0 is null or not representable as f32");
}

// The edges are compared in the values' own type: an Int64 edge is not rounded to a double and a
// Float32 edge compares in single precision, as the cast to the values' type leaves them.
TEST(Cut, EdgesCompareInTheValuesType) {
  const CutParams both{true, true};
  const int64_t p = int64_t{1} << 62;
  // p and p + 1 are the same double; as Int64 they fall on either side of the edge p.
  expect_doubles({0, 1}, cut<int64_t>({p, p + 1}, {p}, {0, 1}, both));

  // A Float64 edge 0.1 cast to Float32 is 0.1f; the value 0.1f is on it, so it is in the lower
  // (right-closed) interval. Compared in double, 0.1f > 0.1 would have put it in the upper one.
  const Column edges = cast_column(column_of<double>({0.1, 0.2}), float32_type());
  const Column out = cut(NumericView<float>(column_of<float>({0.1f, 0.2f, 0.15f})), NumericView<float>(edges),
                          NumericView<double>(column_of<double>({0, 1, 2})), both, "v");
  expect_doubles({0, 1, 1}, rows_of<double>(out).values);

  // Int32 edges out of the Int32 range are null after the cast: an error naming the edge.
  const Column wide = cast_column(column_of<int64_t>({0, int64_t{3'000'000'000}}), int32_type());
  EXPECT_EQ(error_of([&] {
              cut(NumericView<int32_t>(column_of<int32_t>({1})), NumericView<int32_t>(wide),
                   NumericView<double>(column_of<double>({0, 1, 2})), both, "v");
            }),
            "function cut: bin edge 1 is null or not representable as i32");

  // Float32 bounds are the largest finite single-precision values.
  expect_doubles({0, 1}, cut<float>({-std::numeric_limits<float>::max() / 2, std::numeric_limits<float>::max()}, {0.0f},
                                    {0, 1}, both));
}

// Sorted edges take a binary search; it must agree with the first-match scan on every value,
// including repeated edges, signed zeros, values on edges and NaN.
TEST(Cut, SortedSearchAgreesWithScan) {
  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> pick(-6, 6);
  for (int round = 0; round < 300; ++round) {
    std::vector<double> e;
    const int count = round % 7;
    for (int k = 0; k < count; ++k) e.push_back(pick(rng) * 0.5);
    std::sort(e.begin(), e.end());
    for (std::size_t k = 0; k < e.size(); k += 2) {
      if (e[k] == 0.0) e[k] = -0.0;  // signed zeros mixed among the zero edges
    }
    ASSERT_TRUE(edges_sorted(e));
    for (int v = -8; v <= 8; ++v) {
      for (double x : {v * 0.5, v * 0.5 + 0.25, -0.0, N}) {
        for (bool right : {true, false}) {
          ASSERT_EQ((right ? find_interval_sorted<true>(e, x) : find_interval_sorted<false>(e, x)),
                    (right ? find_interval_scan<true>(e, x) : find_interval_scan<false>(e, x)))
              << "x " << x << " right " << right << " round " << round;
        }
      }
    }
  }
  EXPECT_FALSE(edges_sorted(std::vector<double>{0.0, N, 1.0}));
  EXPECT_FALSE(edges_sorted(std::vector<double>{1.0, 0.0}));
}

}  // namespace
}  // namespace kestrel
