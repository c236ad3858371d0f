// The up-move probability of the queue model, by the composite midpoint rule:
//
//   p(a, b) = (1/pi) * integral over (0, pi) of g(theta)^a * sin(b theta) * cos(theta/2) / sin(theta/2),
//   g(theta) = 2 - cos theta - sqrt((2 - cos theta)^2 - 1)
//
// with n subintervals. For each theta_k = v (k + 0.5), v = pi / n, in order k = 0 .. n - 1:
//   term = cos(theta/2) * (sin(b theta) * g^a) / sin(theta/2), added to a sum that starts at -0.0;
// the result is (v * sum) * (1/pi). g^a is an integer power by repeated squaring.
#pragma once

#include <cstdint>
#include <span>

namespace kestrel {

// An ask-side quantity as the exponent: truncated towards zero into 32 bits, saturating at the
// ends of the range; NaN gives 0.
int32_t up_tick_exponent(double x);

struct UpTickPair {
  int32_t a;  // exponent of g
  double b;   // frequency of the sine
};

// The most subintervals a call may ask for: every row costs `degree` evaluations of the
// integrand, so a limit keeps a handful of rows from running for minutes (at the limit, about a
// tenth of a second per distinct pair).
inline constexpr uint64_t kMaxUpTickDegree = 10'000'000;

class UpTickRule {
 public:
  // degree: the number of subintervals, at least 1 (0 is a fault).
  explicit UpTickRule(uint64_t degree);

  // p for every pair, each bit for bit what the rule above gives for it alone. Pairs are taken
  // in groups of a few hundred (those of one b together): within a group, the work that depends
  // only on theta is done once, g^a once per a and sin(b theta) once per b (compared by bits).
  void evaluate(std::span<const UpTickPair> pairs, std::span<double> out) const;

 private:
  void evaluate_group(std::span<const UpTickPair> pairs, std::span<double> out) const;

  uint64_t n_;
  double v_;  // width of a subinterval
};

}  // namespace kestrel
