// The fixed-time holding expression.
#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/fix_time.h"

namespace kestrel::expressions {

struct FixTimeKwargs {
  uint64_t n = 0;
  std::optional<FloatPosMap> pos_map;  // (bounds, positions)
  bool extend_time = false;
};
KESTREL_KWARGS(FixTimeKwargs, n, pos_map, extend_time);

// The three keywords are copied across unchanged. pos_map stays optional, so an absent map reaches
// FixTimeParams empty.
FixTimeParams fix_time_parameters(const FixTimeKwargs& kw) {
  return FixTimeParams{kw.n, kw.pos_map, kw.extend_time};
}

}  // namespace kestrel::expressions

// The strategy and its sweep share this struct and converter.
KESTREL_STRATEGY(fix_time, kestrel::expressions::FixTimeKwargs, kestrel::expressions::fix_time_parameters)
KESTREL_SWEEP(fix_time, kestrel::expressions::FixTimeKwargs, kestrel::expressions::fix_time_parameters)
