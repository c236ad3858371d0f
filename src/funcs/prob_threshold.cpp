// The probability-threshold expression.
#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/prob_threshold.h"

namespace kestrel::expressions {

struct ProbThresholdKwargs {
  // (long open, long stop, short open, short stop)
  std::tuple<double, double, double, double> thresholds;
  double per_hand = 0.0;
  double max_hand = 0.0;
};
KESTREL_KWARGS(ProbThresholdKwargs, thresholds, per_hand, max_hand);

ProbThresholdParams prob_threshold_parameters(const ProbThresholdKwargs& kw) {
  // The names must follow the tuple order. All four are doubles, so swapping two names here would
  // still compile and would silently exchange thresholds.
  const auto& [long_open, long_stop, short_open, short_stop] = kw.thresholds;
  return ProbThresholdParams{long_open, long_stop, short_open, short_stop, kw.per_hand, kw.max_hand};
}

}  // namespace kestrel::expressions

// The strategy and its sweep share this struct and converter.
KESTREL_STRATEGY(prob_threshold, kestrel::expressions::ProbThresholdKwargs,
                 kestrel::expressions::prob_threshold_parameters)
KESTREL_SWEEP(prob_threshold, kestrel::expressions::ProbThresholdKwargs, kestrel::expressions::prob_threshold_parameters)
