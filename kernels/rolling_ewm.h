// Exponentially weighted mean over a window of rows: the newest valid value weighs 1, each
// older one (1 - alpha) more times less, alpha = 2 / window; values that leave the window drop
// out entirely.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "kernels/int_power.h"
#include "kernels/window.h"
#include "core/result.h"

namespace kestrel {

// beta^n, remembering the last exponent: in a full window without nulls n stays the same from
// row to row, so the power is computed again only when n changes.
class PowerMemo {
 public:
  explicit PowerMemo(double base) : base_(base) {}
  double operator()(uint64_t n) {
    if (n != n_) {
      n_ = n;
      power_ = powi(base_, static_cast<int64_t>(n));
    }
    return power_;
  }

 private:
  double base_;
  uint64_t n_ = ~uint64_t{0};
  double power_ = 0.0;
};

// Count and weighted sum S = sum beta^k x_k of the window's valid values (k = 0 the newest).
// Weights age once per valid value: a null neither enters nor ages them.
//
// A NaN or an infinity is counted, never summed: in S it would stay for good (an infinity
// leaving gives inf - inf). While the window holds one there is no mean; once it has left, S and
// n are exactly what they would be had the row been null.
struct EwmSum {
  double alpha;
  double beta;
  uint64_t n = 0;
  uint64_t nonfinite = 0;  // NaN and infinite values in the window, not part of n or S
  double s = 0.0;
  PowerMemo leaving_power{beta};
  mutable PowerMemo mean_power{beta};

  explicit EwmSum(uint64_t window) : alpha(2.0 / static_cast<double>(window)), beta(1.0 - alpha) {}

  void add(double x) {
    if (!std::isfinite(x)) {
      ++nonfinite;
      return;
    }
    ++n;
    s = s + (x - alpha * s);  // S * beta + x, in this form
  }
  // The oldest valid value carries beta^n, n being the number of valid values after it. The sum
  // is only ever downdated, so a rounding residue can remain once the window has emptied.
  void remove(double v) {
    if (!std::isfinite(v)) {
      --nonfinite;
      return;
    }
    --n;
    s = s - v * leaving_power(n);
  }

  // The weighted mean: alpha * S over alpha times the sum of the weights, 1 - beta^n. An empty
  // window has no mean; the residue left in S must not read as one (it would be S / 0 = inf).
  double mean() const {
    if (n == 0) return std::numeric_limits<double>::quiet_NaN();
    return (alpha * s) / (1.0 - mean_power(n));
  }
};

// Rolling exponentially weighted mean; min_periods defaults to window / 2, capped at the window.
template <class View>
Column rolling_ewm(const View& view, uint64_t window, std::optional<uint64_t> min_periods, std::string name) {
  if (window == 0) fault("window must be greater than 0");
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  Float64Result out(view.length);
  EwmSum state(window);
  walk_window(view, window, state, [&](int64_t, Element, const EwmSum& s) {
    if (s.n < min_valid || s.nonfinite != 0) return out.push_null();
    out.push(s.mean());
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
