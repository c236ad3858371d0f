// The probability-threshold strategy: hands added per row while a probability stays beyond an
// opening level, closed when it comes back to a stopping level.
#pragma once

#include <cstdint>

#include "core/views.h"
#include "strategy/filter.h"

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

// The signed number of hands after each row. Each force filter closes only its own side.
Column prob_threshold(const NumericView<double>& driving, const StrategyFilter* filter, const ProbThresholdParams& params);

}  // namespace kestrel
