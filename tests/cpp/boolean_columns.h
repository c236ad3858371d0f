// Columns and row checks shared by the boolean-pattern and order-book tests.
#pragma once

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

// Helpers of one family of tests, included only by its files.
namespace kestrel {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr auto null = std::nullopt;
constexpr bool T = true, F = false;

using Bools = std::vector<std::optional<bool>>;
using Values = std::vector<std::optional<double>>;

// A column of T from values given as doubles, cut into chunks of the leading sizes `cuts`
// (every other chunk a slice behind an offset).
template <class T>
inline Column make_column(DataType type, const Values& values, std::vector<std::size_t> cuts = {}) {
  test::Values<T> typed;
  for (const auto& v : values) typed.push_back(v ? std::optional<T>(static_cast<T>(*v)) : std::nullopt);
  return test::column_of<T>("x", std::move(type), typed, std::move(cuts), 1);
}

inline Column bools(const Bools& values, std::vector<std::size_t> cuts = {}) { return test::booleans(values, std::move(cuts), 1); }

inline BoolView bool_view(const Column& column) { return BoolView(column); }

// A result column's rows; checks that it is one Float64 chunk whose nulls store 0.0.
inline Values rows_of(const Column& result, std::size_t length) {
  EXPECT_EQ(result.type, float64_type());
  EXPECT_EQ(result.chunks.size(), 1u);
  const Values rows = test::values_of<double>(result);
  EXPECT_EQ(rows.size(), length);
  return rows;
}

// Same rows, bit for bit (a NaN matches a NaN of the same bits).
inline void expect_rows(const Values& want, const Values& got) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(want[i].has_value(), got[i].has_value()) << "row " << i;
    if (want[i]) {
      EXPECT_EQ(std::bit_cast<uint64_t>(*want[i]), std::bit_cast<uint64_t>(*got[i]))
          << "row " << i << ": want " << *want[i] << " got " << *got[i];
    }
  }
}

inline Bools random_bools(std::size_t n, uint32_t seed, double null_share, double true_share = 0.5) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  Bools out;
  for (std::size_t i = 0; i < n; ++i) {
    if (u(gen) < null_share) out.push_back(null);
    else out.push_back(u(gen) < true_share);
  }
  return out;
}

// The compiler's integer power as it runs (libgcc). Through volatiles, so that constant
// arguments are not folded at compile time, which rounds differently.
inline double builtin_powi(double x, int m) {
  volatile double vx = x;
  volatile int vm = m;
  return __builtin_powi(vx, vm);
}

}  // namespace
}  // namespace kestrel
