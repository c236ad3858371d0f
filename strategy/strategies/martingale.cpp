#include "strategy/strategies/martingale.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "kernels/moments.h"
#include "kernels/window.h"
#include "core/error.h"

namespace kestrel {
namespace {

// The rolling spread's window sums and the betting state advance together, so the spread sequence
// is never stored (the sweep keeps it for the combinations that share a window).
template <class View, class Rows>
[[gnu::flatten]] Column martingale_pass(const View& driving, int64_t rows, Rows filter_rows,
                                        const MartingaleParams& params) {
  MartingaleMachine machine(params);
  PositionColumn out(rows);
  walk_martingale_rows(driving, rows, params.n, [&](int64_t, double x, const RollingSums* sums) {
    const FilterRow f = filter_rows.next();
    if (sums != nullptr) machine.step(x, [&] { return window_std(*sums); }, f);
    out.push(machine.position());
  });
  return out.finish(std::string());
}

}  // namespace

void check_martingale(const MartingaleParams& params) {
  if (params.win_p_addup.has_value() == params.pos_mul.has_value()) {
    throw Error("win_p_addup and pos_mul should be exclusive");
  }
}

Column martingale(const NumericView<double>& driving, const StrategyFilter* filter, const MartingaleParams& params) {
  check_martingale(params);
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return martingale_pass(view, rows, filter_rows, params);
  });
}

}  // namespace kestrel
