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
// is never stored.
template <class View, class Rows>
[[gnu::flatten]] Column martingale_pass(const View& driving, int64_t rows, Rows filter_rows,
                                        const MartingaleParams& params) {
  MartingaleMachine machine(params);
  PositionColumn out(rows);
  // The spread is rolling_std with min_periods not given: n / 2 valid values, at least 2.
  const double min_valid = static_cast<double>(effective_min_periods(params.n, std::nullopt, 2));
  // NaN and infinite prices are counted, not summed: a window holding one has no spread, so its
  // rows are rows without a score, and once it has left the sums are those of the column with a
  // null in its place.
  RollingSums state;
  walk_window_as_given(driving, params.n, state, [&](int64_t i, Element x, const RollingSums& sums) {
    if (i >= rows) return;
    const FilterRow f = filter_rows.next();
    if (x.valid && sums.n >= min_valid && sums.nonfinite == 0.0) {
      machine.step(x.value, [&] { return window_std(sums); }, f);
    }
    out.push(machine.position());
  });
  return out.finish(std::string());
}

}  // namespace

Column martingale(const NumericView<double>& driving, const StrategyFilter* filter, const MartingaleParams& params) {
  if (params.win_p_addup.has_value() == params.pos_mul.has_value()) {
    throw Error("win_p_addup and pos_mul should be exclusive");
  }
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return martingale_pass(view, rows, filter_rows, params);
  });
}

}  // namespace kestrel
