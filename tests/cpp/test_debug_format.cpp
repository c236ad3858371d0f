// The float format of messages: shortest round trip with float markers.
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
// Float format of messages

TEST(DebugFormat, ShortestRoundTripWithFloatMarkers) {
  // Whole values keep a trailing ".0" and exponents are written without a plus sign or padding.
  // The cases place the switch to exponent form: 1e-4 stays plain while 9.9999e-5 goes to
  // "9.9999e-5", and 1e15 stays plain while 1e16 goes to "1e16".
  const struct {
    double value;
    const char* text;
  } doubles[] = {
      {5.0, "5.0"},           {0.1, "0.1"},         {-2.5, "-2.5"},
      {0.0, "0.0"},           {-0.0, "-0.0"},       {N, "NaN"},
      {INFINITY, "inf"},      {-INFINITY, "-inf"},  {100.0, "100.0"},
      {123.456, "123.456"},   {0.30000000000000004, "0.30000000000000004"},
      {1e-4, "0.0001"},       {1.5e-4, "0.00015"},  {9.9999e-5, "9.9999e-5"},
      {1.5e-5, "1.5e-5"},     {-1e-7, "-1e-7"},     {5e-324, "5e-324"},
      {1e16, "1e16"},         {1.5e16, "1.5e16"},   {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},                 {-1.7976931348623157e308, "-1.7976931348623157e308"},
      {1e100, "1e100"},       {2147483647.0, "2147483647.0"},
  };
  // The expected text is streamed so that a failure names its case.
  for (const auto& c : doubles) EXPECT_EQ(debug_format(c.value), c.text) << c.text;

  // Single-precision values print the digits that identify them as Float32, not their double expansion.
  const struct {
    // 16777217.0f is not a Float32 and rounds to 16777216 when compiled, which is why its text is
    // "16777216.0". The smallest cases show the digit count following single precision: 1.4e-45f
    // prints as "1e-45".
    float value;
    const char* text;
  } floats[] = {
      {0.1f, "0.1"},           {16777217.0f, "16777216.0"}, {3.4028234663852886e38f, "3.4028235e38"},
      {-3.4028234663852886e38f, "-3.4028235e38"},           {1e-5f, "1e-5"},
      {1e-4f, "0.0001"},       {1e16f, "1e16"},             {9.999999e15f, "9999999000000000.0"},
      {-0.0f, "-0.0"},         {std::numeric_limits<float>::quiet_NaN(), "NaN"},
      {1.4e-45f, "1e-45"},
  };
  // The float overload chooses its digits by single precision, so 0.1f prints "0.1" rather than
  // its longer double expansion.
  for (const auto& c : floats) EXPECT_EQ(debug_format(c.value), c.text) << c.text;

  // Integers print plain, without the ".0" marker, down to the Int32 minimum and up to the Int64
  // maximum.
  EXPECT_EQ(debug_format(int32_t{-2147483647 - 1}), "-2147483648");
  EXPECT_EQ(debug_format(int64_t{9223372036854775807}), "9223372036854775807");
  EXPECT_EQ(debug_format(int64_t{0}), "0");
}

}  // namespace
}  // namespace kestrel
