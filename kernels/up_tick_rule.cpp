/*
 * Evaluates the midpoint-rule probability for many (a, b) pairs at once. evaluate sorts pair
 * indices by the bits of b and then by a, cuts that order into groups of kGroup, and writes each
 * group's results back to the pairs' original positions. evaluate_group works through the
 * subintervals in blocks of kBlock: it computes the theta-only values once per block, g^a once per
 * distinct a and sin(b theta) once per distinct bit pattern of b. It then adds each pair's terms
 * in k order.
 */
#include "kernels/up_tick_rule.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "kernels/int_power.h"
#include "core/error.h"

namespace kestrel {
namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kInvPi = 0.3183098861837907;
constexpr std::size_t kBlock = 256;  // subintervals evaluated together for every pair of a group
constexpr std::size_t kGroup = 256;  // pairs evaluated together: the theta-only work is shared
                                     // by a group, and its scratch stays small

// The distinct values of a list, and each item's index among them.
template <class Key, class Proj>
std::vector<Key> distinct(std::size_t count, Proj key_of, std::vector<uint32_t>& index) {
  std::vector<Key> keys(count);
  for (std::size_t i = 0; i < count; ++i) keys[i] = key_of(i);
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  index.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Each item's position in the sorted, deduplicated keys: keys 5, 3, 5 give keys {3, 5} and
    // index {1, 0, 1}.
    index[i] = static_cast<uint32_t>(std::lower_bound(keys.begin(), keys.end(), key_of(i)) - keys.begin());
  }
  return keys;
}

}  // namespace

int32_t up_tick_exponent(double x) {
  if (std::isnan(x)) return 0;
  // Values at or past the int32 ends are clamped first, since casting an out-of-range double to
  // int32_t is undefined.
  if (x >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (x <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(x);
}

UpTickRule::UpTickRule(uint64_t degree) : n_(degree), v_(kPi / static_cast<double>(degree)) {
  if (degree == 0) fault("degree must be greater than 0");
}

void UpTickRule::evaluate(std::span<const UpTickPair> pairs, std::span<double> out) const {
  ensure(out.size() == pairs.size(), "one result per pair");
  // Pairs of one b next to each other, so that a group shares as many sines as it can.
  std::vector<uint32_t> order(pairs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) {
    // Comparing bits keeps -0.0, 0.0 and each NaN pattern apart and gives a strict order even for
    // NaN.
    const uint64_t bx = std::bit_cast<uint64_t>(pairs[x].b), by = std::bit_cast<uint64_t>(pairs[y].b);
    return bx != by ? bx < by : pairs[x].a < pairs[y].a;
  });
  std::vector<UpTickPair> group;
  std::vector<double> values;
  for (std::size_t g = 0; g < order.size(); g += kGroup) {
    const std::size_t count = std::min(kGroup, order.size() - g);
    group.resize(count);
    for (std::size_t i = 0; i < count; ++i) group[i] = pairs[order[g + i]];
    values.resize(count);
    evaluate_group(group, values);
    for (std::size_t i = 0; i < count; ++i) out[order[g + i]] = values[i];
  }
}

void UpTickRule::evaluate_group(std::span<const UpTickPair> pairs, std::span<double> out) const {
  const std::size_t count = pairs.size();
  std::vector<uint32_t> a_of, b_of;
  const std::vector<int32_t> as = distinct<int32_t>(count, [&](std::size_t i) { return pairs[i].a; }, a_of);
  const std::vector<uint64_t> bs =
      distinct<uint64_t>(count, [&](std::size_t i) { return std::bit_cast<uint64_t>(pairs[i].b); }, b_of);

  std::vector<double> theta(kBlock), g(kBlock), half_cos(kBlock), half_sin(kBlock), term(kBlock);
  std::vector<double> power(as.size() * kBlock), sine(bs.size() * kBlock);
  // Starts at -0.0 as the rule says, so a pair whose terms are all -0.0 still ends at -0.0.
  std::vector<double> sum(count, -0.0);
  for (uint64_t k0 = 0; k0 < n_; k0 += kBlock) {
    // The last block may be short: n_ = 600 gives blocks of 256, 256 and 88.
    const std::size_t len = static_cast<std::size_t>(std::min<uint64_t>(kBlock, n_ - k0));
    for (std::size_t k = 0; k < len; ++k) {
      const double t = v_ * (static_cast<double>(k0 + k) + 0.5);
      const double c = std::cos(t);
      theta[k] = t;
      g[k] = 2.0 - c - std::sqrt((2.0 - c) * (2.0 - c) - 1.0);
      half_cos[k] = std::cos(t / 2.0);
      half_sin[k] = std::sin(t / 2.0);
    }
    for (std::size_t i = 0; i < as.size(); ++i) {
      double* row = power.data() + i * kBlock;
      for (std::size_t k = 0; k < len; ++k) row[k] = powi(g[k], as[i]);
    }
    for (std::size_t i = 0; i < bs.size(); ++i) {
      const double b = std::bit_cast<double>(bs[i]);
      double* row = sine.data() + i * kBlock;
      for (std::size_t k = 0; k < len; ++k) row[k] = std::sin(b * theta[k]);
    }
    for (std::size_t p = 0; p < count; ++p) {
      const double* G = power.data() + a_of[p] * kBlock;
      const double* s = sine.data() + b_of[p] * kBlock;
      // Same grouping of multiplications and the division as the single-pair rule, so each term
      // has the same bits.
      for (std::size_t k = 0; k < len; ++k) term[k] = half_cos[k] * (s[k] * G[k]) / half_sin[k];
      // The sum carries over from block to block, so every pair adds its terms strictly in k
      // order.
      double acc = sum[p];
      for (std::size_t k = 0; k < len; ++k) acc += term[k];
      sum[p] = acc;
    }
  }
  // Scales by v and then multiplies by 1/pi, in the rule's order rather than dividing by pi.
  for (std::size_t p = 0; p < count; ++p) out[p] = (v_ * sum[p]) * kInvPi;
}

}  // namespace kestrel
