// The martingale sizing expression.
#include "src/strategy_inputs.h"
#include "src/sweep_columns.h"
#include "strategy/strategies/martingale.h"

namespace kestrel::expressions {

struct MartingaleKwargs {
  uint64_t n = 0;
  std::optional<uint64_t> step;
  double init_pos = 0.0;
  std::optional<double> win_p_addup;
  std::optional<double> pos_mul;
  double take_profit = 0.0;
  double b = 0.0;
  std::optional<double> stop_loss_m;  // accepted, without effect
};
KESTREL_KWARGS(MartingaleKwargs, n, step, init_pos, win_p_addup, pos_mul, take_profit, b, stop_loss_m);

MartingaleParams martingale_parameters(const MartingaleKwargs& kw) {
  // An absent step becomes 1. win_p_addup and pos_mul stay optional. stop_loss_m is decoded but
  // never passed on.
  return MartingaleParams{kw.n, kw.step.value_or(1), kw.init_pos, kw.win_p_addup, kw.pos_mul,
      kw.take_profit, kw.b};
}

}  // namespace kestrel::expressions

// The strategy and its sweep are registered with this one struct and converter.
KESTREL_STRATEGY(martingale, kestrel::expressions::MartingaleKwargs, kestrel::expressions::martingale_parameters)
KESTREL_SWEEP(martingale, kestrel::expressions::MartingaleKwargs, kestrel::expressions::martingale_parameters)
