#include "strategy/strategies/fix_time.h"

#include <algorithm>
#include <string>

#include "core/error.h"

namespace kestrel {

PositionMap<double> fix_time_map(const std::optional<FloatPosMap>& pos_map) {
  if (!pos_map) return extend_float_bounds({-1.5, 1.5}, {-1.0, 0.0, 1.0});
  const auto& [bounds, positions] = *pos_map;
  if (positions.empty()) throw Error("pos vec should not be empty");
  if (positions.size() != bounds.size() + 1) throw Error("bound vec length should be pos vec length - 1");
  return extend_float_bounds(bounds, positions);
}

namespace {

// The scores are mapped a block at a time, apart from the state machine, so that the lookup runs
// on several scores per instruction. extend_time enters the selects below as a value.
template <class View, class Rows>
[[gnu::flatten]] Column fix_time_pass(const View& driving, int64_t rows, Rows filter_rows,
                                      const PositionMap<double>& map, uint64_t n, bool extend) {
  constexpr int64_t kBlock = 512;
  PositionColumn out(rows);
  auto cursor = driving.cursor();
  double position = 0.0;
  uint64_t count = 0;  // rows of the current hold still to run
  double scores[kBlock], mapped[kBlock];
  bool valid[kBlock];
  for (int64_t start = 0; start < rows; start += kBlock) {
    const int64_t len = std::min(kBlock, rows - start);
    for (int64_t r = 0; r < len; ++r) {
      const Element x = cursor.next();
      scores[r] = x.value;
      valid[r] = x.valid;
    }
    get_pos_block(scores, mapped, static_cast<std::size_t>(len), map);
    for (int64_t r = 0; r < len; ++r) {
      const FilterRow f = filter_rows.next();
      // Selects rather than branches: on a noisy score the branches would be mispredicted.
      // The hold runs down first: a position taken n rows ago ends here unless renewed below.
      position = count <= 1 ? 0.0 : position;
      count -= count != 0;
      // A NaN (unmapped) score counts as a signal: it is held, and emitted as null.
      const double q = mapped[r];
      const bool signal = valid[r] & !(q == 0.0);
      position = signal ? q : position;
      count = (signal & (extend | (count == 0))) ? n : count;
      // The filters act on the held position, also on rows without a score; the count runs on.
      // Read into plain flags first: the combination below stays branch-free.
      const bool long_open = f.long_open.permits(), long_stop = f.long_stop.forces();
      const bool short_open = f.short_open.permits(), short_stop = f.short_stop.forces();
      const bool flatten = ((position > 0.0) & (!long_open | long_stop)) |
                           ((position < 0.0) & (!short_open | short_stop));
      position = flatten ? 0.0 : position;
      out.push(position);
    }
  }
  return out.finish(std::string());
}

}  // namespace

Column fix_time(const NumericView<double>& driving, const StrategyFilter* filter, const FixTimeParams& params) {
  const PositionMap<double> map = fix_time_map(params.pos_map);
  if (params.n == 0) throw Error("n should be greater than or equal to 1");
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return fix_time_pass(view, rows, filter_rows, map, params.n, params.extend_time);
  });
}

}  // namespace kestrel
