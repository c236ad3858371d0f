// Numbers as messages print them: integers plainly, floats in the shortest form that reads back
// to the same value in their own precision, always marked as floats ("5.0", "1e16", "NaN").
#pragma once

#include <cstdint>
#include <string>

namespace kestrel {

// A float is written as a plain decimal with at least one fractional digit ("5.0", "0.00015"),
// or, when its magnitude is below 1e-4 (zero excepted) or at least 1e16, as digits with an
// exponent ("1.5e-5", "1e16"); non-finite values as "NaN", "inf", "-inf". A Float32 value is
// written with the digits that identify it among single-precision values.
std::string debug_format(double value);
std::string debug_format(float value);
std::string debug_format(int64_t value);
std::string debug_format(int32_t value);

// The same digits always as a plain decimal, however small or large ("0.000015", "1e16" as
// "10000000000000000.0").
std::string plain_decimal(double value);

// The short display name of an element type, as messages print column types.
template <class T>
constexpr const char* element_type_name();
template <>
constexpr const char* element_type_name<int32_t>() { return "i32"; }
template <>
constexpr const char* element_type_name<int64_t>() { return "i64"; }
template <>
constexpr const char* element_type_name<float>() { return "f32"; }
template <>
constexpr const char* element_type_name<double>() { return "f64"; }

}  // namespace kestrel
