#include "kernels/row_order_sums.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

#include "kernels/cpu_variants.h"

namespace kestrel {
namespace {

using Lanes = double __attribute__((vector_size(32)));
using LaneBits = int64_t __attribute__((vector_size(32)));

// Rows per block (a multiple of 64): a block's checks cost about as much as 20 rows added one by
// one, and a longer block reaches further, so fails more often near a power of two. At 10^6
// rows in cache, 256 beat 128 by a tenth; 512 lost on sums that hover about zero.
constexpr int64_t kBlock = 256;

// After a block that had to be added row by row, the next attempts for that sum wait this many
// blocks at most (doubling from 1 while they keep failing): a sum that lingers next to a power of
// two, as one of returns does near zero, fails block after block and should not pay the vector
// work each time. (Going through a refused block in quarters instead took more time than it saved.)
constexpr int kMaxWait = 16;

// 2^e for |s| in [2^e, 2^(e+1)), or 0 where the block step is not used: a sum of 0, below
// 2^-959 (where u would approach the subnormals) or above 2^977, NaN or infinite.
inline double binade_of(double s) {
  const uint64_t exponent = std::bit_cast<uint64_t>(s) & 0x7FF0'0000'0000'0000u;
  if (exponent < (uint64_t{64} << 52) || exponent > (uint64_t{2000} << 52)) return 0.0;
  return std::bit_cast<double>(exponent);
}

// What a block's vector pass gathers for one sum. Lane j takes rows j, j + 4, j + 8, ...; it
// keeps the running total q of its values rounded to multiples of u (exact while it stays below
// 2p, which a taken block guarantees), the highest and lowest that total has been (0 included),
// and the largest rounding residual (a tie shows as exactly u / 2).
struct Tally {
  Lanes q{};
  Lanes q_high{};
  Lanes q_low{};
  Lanes residual{};

  // shift = 1.5 * 2^e, whose doubles are the multiples of u: (v + shift) - shift rounds v to a
  // multiple of u (for |v| < 2^(e-1), which a taken block guarantees), and v - that is exact.
  // With Rising (the squares: never negative, nor their rounded values), every lane's total only
  // grows, so its highest is its last and its lowest 0 (finish_rising).
  template <bool Rising>
  void add(const Lanes& v, const Lanes& shift) {
    const LaneBits no_sign = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    const Lanes r = (v + shift) - shift;
    q += r;
    if constexpr (!Rising) {
      q_high = q > q_high ? q : q_high;
      q_low = q < q_low ? q : q_low;
    }
    const Lanes d = reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v - r) & no_sign);
    residual = d > residual ? d : residual;
  }

  void finish_rising() { q_high = q; }

  enum class Verdict { kRefused, kExact, kExactWithTies };

  // Whether the block step is exact for the running sum s with p = 2^e (see the header), and
  // the block's total of rounded values. With ties, the block goes through settle_ties instead.
  Verdict check(double s, double p, double& total) const {
    const double u = p * 0x1p-52;
    double high = 0.0;
    double low = 0.0;
    double step = 0.0;
    double tie = 0.0;
    total = 0.0;
    for (int j = 0; j < 4; ++j) {
      total += q[j];
      high += q_high[j];
      low += q_low[j];
      step = std::max(step, q_high[j] - q_low[j]);
      tie = std::max(tie, residual[j]);
    }
    // The block's partial sums r0 + ... + r(k-1) add up one running total of each lane, so lie
    // in [low, high]; what the plain loop rounds next, s + that + vk, is within u/2 of the next
    // one, and a tie rounded the other way moves the later ones by u. The 2^-40 covers the
    // rounding of `high` and `low` themselves. No value can exceed a lane's range `step` by
    // more than u/2, so `step` below p/4 keeps every |v| below p/2, as the rounding by `shift`
    // needs. A NaN among the values leaves `total` NaN, an infinity `high` or `low` infinite:
    // either way the block is refused.
    const double margin = static_cast<double>(kBlock + 1) * u;
    const double up = high * (1.0 + 0x1p-40) + margin;
    const double down = -(low * (1.0 + 0x1p-40) - margin);
    const double a = std::fabs(s);
    const double toward_zero = s > 0.0 ? down : up;
    const double away = s > 0.0 ? up : down;
    // Both distances to the binade's edges are exact (Sterbenz: the operands are within a
    // factor of two of each other); 2p - u is the binade's largest double.
    const bool inside = step <= 0.25 * p && toward_zero <= a - p && away <= (2.0 * p - u) - a && std::isfinite(total);
    if (!inside) return Verdict::kRefused;
    if (tie < 0.5 * u) return Verdict::kExact;
    return tie == 0.5 * u ? Verdict::kExactWithTies : Verdict::kRefused;
  }
};

// The running sum after a block that has ties (values v, or their squares with Square), the
// block step otherwise being exact. At a tie, v half way between two multiples of u, the plain
// loop rounds s_k + v to the even multiple of u, which depends on s_k's last bit: the rounding by
// `shift` took the even neighbour of v (shift / u is even), right when s_k / u is even; when it
// is odd the plain loop takes the other neighbour, 2d further. Rows go by in groups of 16: a
// group without a tie adds its rounded values in lanes; a group with one walks its rows one by
// one from the exact s_k. Every partial sum is a multiple of u inside the binade, so exact.
template <bool Square>
[[gnu::always_inline]] inline double settle_ties(const double* block, double s, double p) {
  constexpr int64_t kGroup = 16;
  const double u = p * 0x1p-52;
  const double shift = 1.5 * p;
  const LaneBits no_sign = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  const Lanes half = Lanes{1.0, 1.0, 1.0, 1.0} * (0.5 * u);
  Lanes pending{};  // rounded values not yet added to s
  for (int64_t g = 0; g < kBlock; g += kGroup) {
    Lanes group{};
    LaneBits tie{};
    for (int64_t k = g; k < g + kGroup; k += 4) {
      Lanes v;
      std::memcpy(&v, block + k, sizeof v);
      if constexpr (Square) v = v * v;
      const Lanes r = (v + shift) - shift;
      group += r;
      tie |= reinterpret_cast<Lanes>(reinterpret_cast<LaneBits>(v - r) & no_sign) == half;
    }
    if ((tie[0] | tie[1] | tie[2] | tie[3]) == 0) {
      pending += group;
      continue;
    }
    s += (pending[0] + pending[1]) + (pending[2] + pending[3]);
    pending = Lanes{};
    for (int64_t k = g; k < g + kGroup; ++k) {
      const double v = Square ? block[k] * block[k] : block[k];
      double r = (v + shift) - shift;
      const double d = v - r;
      if (std::fabs(d) == 0.5 * u && (std::bit_cast<uint64_t>(s) & 1) != 0) r += 2.0 * d;
      s += r;
    }
  }
  return s + ((pending[0] + pending[1]) + (pending[2] + pending[3]));
}

// The tie walk out of line, in CPU variants of its own: blocks with ties are the exception.
KESTREL_CPU_VARIANTS [[gnu::noinline]] double settle_value_ties(const double* block, double s, double p) {
  return settle_ties<false>(block, s, p);
}
KESTREL_CPU_VARIANTS [[gnu::noinline]] double settle_square_ties(const double* block, double s, double p) {
  return settle_ties<true>(block, s, p);
}

// Adds the block to s when the block step is exact for it; returns false, leaving s alone,
// otherwise.
template <class Square>
[[gnu::always_inline]] inline bool take(const Tally& tally, const double* block, double& s, double p, Square) {
  double total = 0.0;
  switch (tally.check(s, p, total)) {
    case Tally::Verdict::kRefused:
      return false;
    case Tally::Verdict::kExactWithTies:
      s = Square::value ? settle_square_ties(block, s, p) : settle_value_ties(block, s, p);
      return true;
    case Tally::Verdict::kExact:
      break;
  }
  s += total;  // a multiple of u inside the binade: no rounding
  return true;
}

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

// The block walk for either sum or both: Values adds the rows to s1, Squares their squares to
// s2. Inlined into each entry point below, so every CPU variant gets its own copy.
template <bool Values, bool Squares>
[[gnu::always_inline]] inline void add_rows(double& s1_io, double& s2_io, const double* values, const uint8_t* valid,
                                            int64_t n) {
  double s1 = s1_io;
  double s2 = s2_io;
  Attempts attempts1;
  Attempts attempts2;
  int64_t i = 0;
  alignas(32) double masked[kBlock];
  for (; i + kBlock <= n; i += kBlock) {
    const double* block = values + i;
    if (valid != nullptr) {
      uint64_t bits[kBlock / 64];
      std::memcpy(bits, valid + i / 8, sizeof bits);
      uint64_t all = ~uint64_t{0};
      for (const uint64_t word : bits) all &= word;
      if (all != ~uint64_t{0}) {  // a block with nulls: added from a copy with +0.0 there
        std::memcpy(masked, block, sizeof masked);
        for (int64_t w = 0; w < kBlock / 64; ++w) {
          for (uint64_t nulls = ~bits[w]; nulls != 0; nulls &= nulls - 1) masked[w * 64 + __builtin_ctzll(nulls)] = 0.0;
        }
        block = masked;
      }
    }
    const double p1 = Values ? binade_of(s1) : 0.0;
    const double p2 = Squares ? binade_of(s2) : 0.0;
    const bool try1 = p1 != 0.0 && attempts1.now();
    const bool try2 = p2 != 0.0 && attempts2.now();
    bool done1 = !Values;
    bool done2 = !Squares;
    if (try1 || try2) {
      Tally t1;
      Tally t2;
      const Lanes shift1 = Lanes{1.0, 1.0, 1.0, 1.0} * (1.5 * p1);
      const Lanes shift2 = Lanes{1.0, 1.0, 1.0, 1.0} * (1.5 * p2);
      for (int64_t k = 0; k < kBlock; k += 4) {
        Lanes v;
        std::memcpy(&v, block + k, sizeof v);
        if constexpr (Values) t1.add<false>(v, shift1);
        if constexpr (Squares) t2.add<true>(v * v, shift2);
      }
      t2.finish_rising();
      if (try1) attempts1.result(done1 = take(t1, block, s1, p1, std::false_type{}));
      if (try2) attempts2.result(done2 = take(t2, block, s2, p2, std::true_type{}));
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
    const double v = valid == nullptr || (valid[i / 8] >> (i % 8)) & 1 ? values[i] : 0.0;
    if constexpr (Values) s1 += v;
    if constexpr (Squares) s2 += v * v;
  }
  s1_io = s1;
  s2_io = s2;
}

}  // namespace

KESTREL_CPU_VARIANTS void add_in_row_order(RowOrderSums& sums, const double* values, const uint8_t* valid, int64_t n) {
  add_rows<true, true>(sums.s1, sums.s2, values, valid, n);
}

KESTREL_CPU_VARIANTS void add_values_in_row_order(double& s1, const double* values, const uint8_t* valid, int64_t n) {
  double unused = 0.0;
  add_rows<true, false>(s1, unused, values, valid, n);
}

KESTREL_CPU_VARIANTS void add_squares_in_row_order(double& s2, const double* values, const uint8_t* valid, int64_t n) {
  double unused = 0.0;
  add_rows<false, true>(unused, s2, values, valid, n);
}

}  // namespace kestrel
