// The weighted distance between two equally long stretches of a Boolean column.
//
// Null is a third value: two positions differ when exactly one is null, or both hold values
// that are unequal; two nulls are equal. A differing position k (0 = oldest) of a stretch of
// length L adds alpha^(L - k), an integer power, so recent positions weigh more when
// alpha < 1. The terms are added in position order, which fixes the bits of the sum.
#pragma once

#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "kernels/int_power.h"

namespace kestrel {

// The positions where two stretches differ, from their valid and true bits (bit k = position k).
inline uint64_t mismatch_bits(uint64_t valid_a, uint64_t true_a, uint64_t valid_b, uint64_t true_b) {
  return (valid_a ^ valid_b) | (true_a ^ true_b);
}

class BinaryDistance {
 public:
  BinaryDistance(double alpha, uint64_t length) : weight_(length) {
    for (uint64_t k = 0; k < length; ++k) weight_[k] = powi(alpha, static_cast<int64_t>(length - k));
  }

  // Distance for a stretch of at most 64 positions.
  double operator()(uint64_t mismatch) const { return add_positions(0.0, mismatch, 0); }

  // Distance for any length: word q holds positions 64q .. 64q + 63.
  double operator()(std::span<const uint64_t> mismatch) const {
    double d = 0.0;
    for (std::size_t q = 0; q < mismatch.size(); ++q) d = add_positions(d, mismatch[q], 64 * q);
    return d;
  }

 private:
  double add_positions(double d, uint64_t bits, std::size_t first) const {
    while (bits != 0) {
      d += weight_[first + static_cast<std::size_t>(std::countr_zero(bits))];
      bits &= bits - 1;
    }
    return d;
  }

  std::vector<double> weight_;  // by position: alpha^(L - k)
};

}  // namespace kestrel
