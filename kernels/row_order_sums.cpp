#include "kernels/row_order_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "kernels/cpu_variants.h"

namespace kestrel {
namespace {

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = int64_t __attribute__((vector_size(32)));

// Rows per block: a block's vector work and its checks cost about as much as 40 rows added one
// by one, and a longer block reaches further, so fails more often near a power of two.
constexpr int64_t kBlock = 128;

// After a block that had to be added row by row, the next attempts for that sum wait this many
// blocks at most (doubling from 1 while they keep failing): a sum that hovers near zero, such as
// one of returns, fails most of its blocks and should not pay the vector work each time.
constexpr int kMaxWait = 16;

// 2^e for |s| in [2^e, 2^(e+1)), or 0 where the block step is not used: a sum of 0, below
// 2^-959 (where u would approach the subnormals) or above 2^977, NaN or infinite.
inline double binade_of(double s) {
  const uint64_t exponent = std::bit_cast<uint64_t>(s) & 0x7FF0'0000'0000'0000u;
  if (exponent < (uint64_t{64} << 52) || exponent > (uint64_t{2000} << 52)) return 0.0;
  return std::bit_cast<double>(exponent);
}

// What a block's vector pass gathers for one sum, per lane: the values rounded to multiples of u
// added up (exact whenever the block is taken), their magnitudes added up (a bound on how far
// the partial sums move), and the largest rounding residual (a tie shows as exactly u / 2).
struct Tally {
  Lanes rounded{};
  Lanes reach{};
  Lanes residual{};

  // shift = 1.5 * 2^e, whose doubles are the multiples of u: (v + shift) - shift rounds v to a
  // multiple of u (for |v| < 2^(e-1), which a taken block guarantees), and v - that is exact.
  void add(const Lanes& v, const Lanes& shift) {
    const LaneBits no_sign = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    const Lanes r = (v + shift) - shift;
    rounded += r;
    reach += reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v) & no_sign);
    const Lanes d = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v - r) & no_sign);
    residual = d > residual ? d : residual;
  }

  // Adds the block to s when the block step is exact for it (see the header): returns false,
  // leaving s alone, otherwise. p = 2^e of s.
  bool take(double& s, double p) const {
    const double u = p * 0x1p-52;
    double total = 0.0;
    double moved = 0.0;
    double tie = 0.0;
    for (int j = 0; j < 4; ++j) {
      total += rounded[j];
      moved += reach[j];
      tie = std::max(tie, residual[j]);
    }
    // Every partial sum s + r0 + ... + r(k-1) + vk is within `bound` of s: each |ri| is at
    // most |vi| + u/2, and the 2^-30 covers the rounding of `moved` itself. A NaN or an
    // infinity among the values makes `bound` NaN or infinite, and the block is refused.
    const double bound = moved * (1.0 + 0x1p-30) + static_cast<double>(kBlock) * u;
    const double a = std::fabs(s);
    // Both distances to the binade's edges are exact (Sterbenz: the operands are within a
    // factor of two of each other); 2p - u is the binade's largest double. Together they keep
    // `bound`, and so every |v|, below p / 2, as the rounding by `shift` needs.
    const bool exact = tie < 0.5 * u && bound <= a - p && bound <= (2.0 * p - u) - a;
    if (exact) s += total;  // a multiple of u inside the binade: no rounding
    return exact;
  }
};

// Whether to try the block step for one sum, with the back-off after failures.
struct Attempts {
  int wait = 0;
  int next_wait = 1;

  bool now() {
    if (wait == 0) return true;
    --wait;
    return false;
  }
  void result(bool taken) {
    if (taken) {
      next_wait = 1;
    } else {
      wait = next_wait;
      next_wait = std::min(2 * next_wait, kMaxWait);
    }
  }
};

}  // namespace

KESTREL_CPU_VARIANTS void add_in_row_order(RowOrderSums& sums, const double* values, int64_t n) {
  double s1 = sums.s1;
  double s2 = sums.s2;
  Attempts attempts1;
  Attempts attempts2;
  int64_t i = 0;
  for (; i + kBlock <= n; i += kBlock) {
    const double* block = values + i;
    const double p1 = binade_of(s1);
    const double p2 = binade_of(s2);
    const bool try1 = p1 != 0.0 && attempts1.now();
    const bool try2 = p2 != 0.0 && attempts2.now();
    bool done1 = false;
    bool done2 = false;
    if (try1 || try2) {
      Tally t1;
      Tally t2;
      const Lanes shift1 = Lanes{1.0, 1.0, 1.0, 1.0} * (1.5 * p1);
      const Lanes shift2 = Lanes{1.0, 1.0, 1.0, 1.0} * (1.5 * p2);
      for (int64_t k = 0; k < kBlock; k += 4) {
        Lanes v;
        std::memcpy(&v, block + k, sizeof v);
        t1.add(v, shift1);
        t2.add(v * v, shift2);
      }
      if (try1) attempts1.result(done1 = t1.take(s1, p1));
      if (try2) attempts2.result(done2 = t2.take(s2, p2));
    }
    if (!done1 && !done2) {
      for (int64_t k = 0; k < kBlock; ++k) {
        s1 += block[k];
        s2 += block[k] * block[k];
      }
    } else if (!done1) {
      for (int64_t k = 0; k < kBlock; ++k) s1 += block[k];
    } else if (!done2) {
      for (int64_t k = 0; k < kBlock; ++k) s2 += block[k] * block[k];
    }
  }
  for (; i < n; ++i) {
    s1 += values[i];
    s2 += values[i] * values[i];
  }
  sums.s1 = s1;
  sums.s2 = s2;
}

}  // namespace kestrel
