// The compensated sum the summary statistics accumulate with.
#pragma once

#include <cmath>

namespace kestrel {

// A compensated sum (Neumaier's): the host sums in pairs, and a plain running sum of a few hundred
// thousand returns of both signs would drift from it far more than the last bits. Once the running
// value is infinite or NaN (an infinite or NaN term, or an overflow) it stays so, and it is the sum,
// as the host's is: the carry, then made of inf - inf, is NaN and is left out.
class Sum {
 public:
  Sum() = default;
  // A sum carried on from its running value and carry.
  Sum(double sum, double carry) : sum_(sum), carry_(carry) {}

  void add(double x) {
    const double t = sum_ + x;
    const bool big = std::fabs(sum_) >= std::fabs(x);
    carry_ += big ? (sum_ - t) + x : (x - t) + sum_;
    sum_ = t;
  }
  void add(const Sum& other) {
    add(other.sum_);
    if (std::isfinite(other.sum_)) add(other.carry_);
  }
  double value() const { return std::isfinite(sum_) ? sum_ + carry_ : sum_; }

 private:
  double sum_ = 0.0;
  double carry_ = 0.0;
};

}  // namespace kestrel
