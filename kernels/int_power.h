// Integer powers by repeated squaring, lowest exponent bit first.
//
// This is the multiplication order of the compiler's integer-power builtin (libgcc's
// __powidf2), so results agree with it bit for bit; std::pow rounds once and gives other bits.
#pragma once

#include <cstdint>

namespace kestrel {

// x^m: the running square is multiplied into the result for every set bit of |m|, lowest bit
// first; a negative m gives the reciprocal of the positive power. x^0 is 1, NaN included.
inline double powi(double x, int64_t m) {
  uint64_t n = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
  double y = (n & 1) ? x : 1.0;
  while (n >>= 1) {
    x = x * x;
    if (n & 1) y = y * x;
  }
  return m < 0 ? 1.0 / y : y;
}

}  // namespace kestrel
