// The fixed-time holding expression.
#include "src/strategy_inputs.h"
#include "strategy/strategies/fix_time.h"

namespace kestrel {

struct FixTimeKwargs {
  uint64_t n = 0;
  std::optional<FloatPosMap> pos_map;  // (bounds, positions)
  bool extend_time = false;
};
KESTREL_KWARGS(FixTimeKwargs, n, pos_map, extend_time);

template <class T>
Column fix_time_expression(const NumericView<T>& driving, const StrategyFilter* filter, const FixTimeKwargs& kw) {
  return fix_time(driving, filter, FixTimeParams{kw.n, kw.pos_map, kw.extend_time});
}

}  // namespace kestrel

KESTREL_STRATEGY(fix_time, kestrel::FixTimeKwargs, kestrel::fix_time_expression)
