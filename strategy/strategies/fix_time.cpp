/*
 * Checks the fixed-time parameters, builds the score-to-position map, and runs one pass per call.
 * walk_mapped_scores maps the scores a block at a time, then each row steps a FixTimeMachine with
 * that row's filter, and the machine's held position is pushed to the output column.
 */
#include "strategy/strategies/fix_time.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace kestrel {

PositionMap<double> fix_time_map(const std::optional<FloatPosMap>& pos_map) {
  // Without a given map, the bounds -1.5 and 1.5 split scores into the positions -1, 0 and 1.
  if (!pos_map) return extend_float_bounds({-1.5, 1.5}, {-1.0, 0.0, 1.0});
  const auto& [bounds, positions] = *pos_map;
  if (positions.empty()) throw Error("pos vec should not be empty");
  // For example, two bounds need exactly three positions.
  if (positions.size() != bounds.size() + 1) throw Error("bound vec length should be pos vec length - 1");
  return extend_float_bounds(bounds, positions);
}

void check_fix_time(const FixTimeParams& params) {
  // Called only for its throws; the built map is discarded.
  fix_time_map(params.pos_map);
  if (params.n == 0) throw Error("n should be greater than or equal to 1");
}

namespace {

template <class View, class Rows>
[[gnu::flatten]] Column fix_time_pass(const View& driving, int64_t rows, Rows filter_rows,
                                      const PositionMap<double>& map, const FixTimeParams& params) {
  PositionColumn out(rows);
  FixTimeMachine machine(params);
  walk_mapped_scores(driving, rows, map, [&](int64_t, bool valid, double q) {
    // Drawing the filter row here, once per mapped score, keeps the filters aligned row by row
    // with the scores.
    machine.step(valid, q, filter_rows.next());
    out.push(machine.position());
  });
  return out.finish(std::string());
}

}  // namespace

Column fix_time(const NumericView<double>& driving, const StrategyFilter* filter, const FixTimeParams& params) {
  check_fix_time(params);
  const PositionMap<double> map = fix_time_map(params.pos_map);
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return fix_time_pass(view, rows, filter_rows, map, params);
  });
}

}  // namespace kestrel
