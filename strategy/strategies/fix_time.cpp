#include "strategy/strategies/fix_time.h"

#include "src/error.h"

namespace kestrel {

PositionMap<double> fix_time_map(const std::optional<FloatPosMap>& pos_map) {
  if (!pos_map) return extend_float_bounds({-1.5, 1.5}, {-1.0, 0.0, 1.0});
  const auto& [bounds, positions] = *pos_map;
  if (positions.empty()) throw Error("pos vec should not be empty");
  if (positions.size() != bounds.size() + 1) throw Error("bound vec length should be pos vec length - 1");
  return extend_float_bounds(bounds, positions);
}

namespace {

// One pass for one variant of extend_time.
template <bool kExtend, class View, class Rows>
[[gnu::flatten]] Column fix_time_pass(const View& driving, int64_t rows, Rows filter_rows,
                                      const PositionMap<double>& map, uint64_t n) {
  PositionColumn out(rows);
  auto cursor = driving.cursor();
  double position = 0.0;
  uint64_t count = 0;  // rows of the current hold still to run
  for (int64_t i = 0; i < rows; ++i) {
    const Element x = cursor.next();
    const FilterRow f = filter_rows.next();
    // The hold runs down first: a position taken n rows ago ends here unless renewed below.
    if (count == 0 || --count == 0) position = 0.0;
    if (x.valid) {
      const double q = get_pos(x.value, map);
      // A NaN (unmapped) score counts as a signal: it is held, and emitted as null.
      if (!(q == 0.0)) {
        position = q;
        if (kExtend || count == 0) count = n;
      }
    }
    // The filters act on the held position, also on rows without a score; the count runs on.
    if (position > 0.0) {
      if (!f.long_open.permits() || f.long_stop.forces()) position = 0.0;
    } else if (position < 0.0) {
      if (!f.short_open.permits() || f.short_stop.forces()) position = 0.0;
    }
    out.emit(i, position);
  }
  return out.finish();
}

}  // namespace

template <class T>
Column fix_time(const NumericView<T>& driving, const StrategyFilter* filter, const FixTimeParams& params) {
  const PositionMap<double> map = fix_time_map(params.pos_map);
  if (params.n == 0) throw Error("n should be greater than or equal to 1");
  const int64_t rows = strategy_rows(driving.length, filter);
  return with_driving_view(driving, [&](const auto& view) {
    return with_filter_rows(filter, [&](auto filter_rows) {
      return with_flag(params.extend_time, [&](auto extend) {
        return fix_time_pass<decltype(extend)::value>(view, rows, filter_rows, map, params.n);
      });
    });
  });
}

template Column fix_time(const NumericView<int32_t>&, const StrategyFilter*, const FixTimeParams&);
template Column fix_time(const NumericView<int64_t>&, const StrategyFilter*, const FixTimeParams&);
template Column fix_time(const NumericView<float>&, const StrategyFilter*, const FixTimeParams&);
template Column fix_time(const NumericView<double>&, const StrategyFilter*, const FixTimeParams&);

}  // namespace kestrel
