// The probability-threshold strategy: hands added per row while a probability stays beyond an
// opening level, closed when it comes back to a stopping level.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/views.h"
#include "strategy/filter.h"
#include "strategy/strategies/sweep_traits.h"

namespace kestrel {

struct ProbThresholdParams {
  double long_open = 0.0;   // add a long hand at or above
  double long_stop = 0.0;   // close a long position at or below
  double short_open = 0.0;  // add a short hand at or below
  double short_stop = 0.0;  // close a short position at or above
  double per_hand = 0.0;    // hands added per qualifying row
  double max_hand = 0.0;    // largest absolute position

  // Throws Error for the first of: per_hand > max_hand, long open <= long stop, short open >=
  // short stop, long open <= short open (a NaN fails the first test it takes part in).
  void check_kwargs() const;
};

// The hands of one call, stepped on each row with a value; the single strategy and the sweep both
// step it.
class ProbThresholdMachine {
 public:
  explicit ProbThresholdMachine(const ProbThresholdParams& p) : p_(p) {}

  double position() const { return position_; }

  // A row with the value x.
  void step(double x, const FilterRow& f) {
    const ProbThresholdParams& p = p_;
    bool added = false;
    if (x >= p.long_open) {
      // Room is tested in floating point; a short position turns long at once.
      if (f.long_open.permits() && position_ + p.per_hand <= p.max_hand) {
        position_ = position_ < 0.0 ? p.per_hand : position_ + p.per_hand;
        added = true;
      }
    } else if (x <= p.short_open) {
      if (f.short_open.permits() && position_ - p.per_hand >= -p.max_hand) {
        position_ = position_ > 0.0 ? -p.per_hand : position_ - p.per_hand;
        added = true;
      }
    }
    // A row that opened or added runs no closing test; each side closes on its own level or its
    // own force filter.
    if (!added) {
      if (position_ > 0.0) {
        if (x <= p.long_stop || f.long_stop.forces()) position_ = 0.0;
      } else if (position_ < 0.0) {
        if (x >= p.short_stop || f.short_stop.forces()) position_ = 0.0;
      }
    }
  }

 private:
  const ProbThresholdParams p_;
  double position_ = 0.0;
};

// Every combination steps on the same values: one walk for all.
template <>
struct SweepTraits<ProbThresholdParams> {
  static bool key(const ProbThresholdParams&) { return true; }
  static StoredValues scores(const NumericView<double>& price, const ProbThresholdParams&, int64_t rows) {
    StoredValues out(rows);
    auto cursor = price.cursor();
    for (std::size_t k = 0; k < out.x.size(); ++k) {
      const Element x = cursor.next();
      out.x[k] = x.value;
      out.scored[k] = x.valid;
    }
    return out;
  }
  static NoSizing sizing(const ProbThresholdParams&) { return {}; }
  static ProbThresholdMachine machine(const ProbThresholdParams& p, NoSizing&) { return ProbThresholdMachine(p); }
  static void check(const ProbThresholdParams& p, const char*) { p.check_kwargs(); }
};

// The signed number of hands after each row. Each force filter closes only its own side.
Column prob_threshold(const NumericView<double>& driving, const StrategyFilter* filter, const ProbThresholdParams& params);

}  // namespace kestrel
