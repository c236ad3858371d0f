/*
 * Validates the threshold parameters, then makes one pass in which a ProbThresholdMachine steps on
 * each row that has a value and its position is pushed on every row.
 */
#include "strategy/strategies/prob_threshold.h"

#include <string>

#include "core/error.h"

namespace kestrel {

void ProbThresholdParams::check_kwargs() const {
  const ProbThresholdParams& p = *this;
  // Written as the conditions that must hold, so that a NaN fails them.
  if (!(p.per_hand <= p.max_hand)) throw Error("hand per signal should be less than or equal to max hand");
  if (!(p.long_open > p.long_stop)) throw Error("long open thres should be greater than long stop thres");
  if (!(p.short_open < p.short_stop)) throw Error("short open thres should be less than short stop thres");
  if (!(p.long_open > p.short_open)) throw Error("long open thres should be greater than short open thres");
}

namespace {

template <class View, class Rows>
[[gnu::flatten]] Column prob_threshold_pass(const View& driving, int64_t rows, Rows filter_rows,
                                            const ProbThresholdParams p) {
  PositionColumn out(rows);
  ProbThresholdMachine machine(p);
  auto cursor = driving.cursor();
  for (int64_t i = 0; i < rows; ++i) {
    const Element x = cursor.next();
    const FilterRow f = filter_rows.next();
    // A row without a value still uses up its filter row and repeats the held position, but it
    // opens and closes nothing.
    if (x.valid) machine.step(x.value, f);
    out.push(machine.position());
  }
  return out.finish(std::string());
}

}  // namespace

Column prob_threshold(const NumericView<double>& driving, const StrategyFilter* filter, const ProbThresholdParams& params) {
  // Checked first, so bad parameters throw before any output is built.
  params.check_kwargs();
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return prob_threshold_pass(view, rows, filter_rows, params);
  });
}

}  // namespace kestrel
