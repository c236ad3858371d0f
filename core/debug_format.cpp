/*
 * Formats numbers for messages. format_float answers NaN, the infinities and both zeros itself.
 * Any other value gets the shortest round-trip digits in scientific form from to_chars, then
 * chooses exponent or plain layout by magnitude, and layout only moves the sign, digits and point
 * without changing a digit. Integers go through std::to_string.
 */
#include "core/debug_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace kestrel {
namespace {

// Lays out the shortest round-trip digits of a finite float. `scientific` is what to_chars
// gives in scientific form: "-1.2345e-05", "1e+16".
std::string layout(std::string_view scientific, bool exponent_form) {
  std::string out;
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  const std::size_t e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  // The digits arrive with the point dropped and the exponent read from after the 'e':
  // "-1.2345e-05" gives the sign '-', the digits "12345" and the exponent -5.
  const int exponent = std::atoi(std::string(scientific.substr(e + 1)).c_str());

  if (exponent_form) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(exponent);
    return out;
  }

  // Plain decimal: the point sits after digit `exponent` (counting from 0).
  const long point = static_cast<long>(exponent) + 1;  // digits before the point
  const long count = static_cast<long>(digits.size());
  // With point = exponent + 1: 1.5e-5 has point -4, so "0.", four zeros and "15" make "0.000015".
  // 1e16 has point 17 against one digit, so sixteen zeros and ".0" follow. 123.45 splits after
  // three digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= count) {
    out += digits;
    out.append(static_cast<std::size_t>(point - count), '0');
    out += ".0";
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

template <class F>
std::string format_float(F value, bool always_plain) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buffer[64];
  // Scientific form without a precision gives the shortest digits that read back to the same F, so
  // a float keeps single-precision digits.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (ec != std::errc()) return "?";
  // The thresholds are compared in the value's own precision.
  const F magnitude = std::fabs(value);
  const bool exponent_form = !always_plain && (magnitude < static_cast<F>(1e-4) || magnitude >= static_cast<F>(1e16));
  return layout(std::string_view(buffer, static_cast<std::size_t>(end - buffer)), exponent_form);
}

}  // namespace

std::string debug_format(double value) { return format_float(value, false); }
std::string debug_format(float value) { return format_float(value, false); }
std::string plain_decimal(double value) { return format_float(value, true); }
std::string debug_format(int64_t value) { return std::to_string(value); }
std::string debug_format(int32_t value) { return std::to_string(value); }

}  // namespace kestrel
