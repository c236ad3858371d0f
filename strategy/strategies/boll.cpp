#include "strategy/strategies/boll.h"

namespace kestrel {
namespace {

// The band machine of one call. The variants (delay_open, an exit level) are template
// parameters so the row loop carries no test for them.
template <bool kDelayOpen, bool kExitLevel>
class BollMachine {
 public:
  explicit BollMachine(const BollParams& kw)
      : open_(kw.open_width),
        stop_(kw.stop_width),
        exit_(kw.exit_width.value_or(0.0)),
        long_(kw.long_signal),
        short_(kw.short_signal),
        close_(kw.close_signal),
        position_(kw.close_signal) {}

  double position() const { return position_; }

  // One scored row with score z.
  void step(double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (kDelayOpen || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (kDelayOpen || prev_ > -open_) && f.short_open.permits();
    bool opened = false;
    if (position_ == long_) {
      if (position_ != short_ && short_condition) {
        position_ = short_;
        opened = true;
      }
    } else if (long_condition) {
      position_ = long_;
      opened = true;
    } else if (position_ != short_ && short_condition) {
      position_ = short_;
      opened = true;
    }
    // The closing tests ignore the side held: either crossing and either force close it.
    if (!opened && position_ != close_) {
      bool close = (prev_ > stop_ && z <= stop_) || (prev_ < -stop_ && z >= -stop_) || f.long_stop.forces() ||
                   f.short_stop.forces();
      if constexpr (kExitLevel) close = close || z >= exit_ || z <= -exit_;
      if (close) position_ = close_;
    }
    prev_ = z;
  }

 private:
  const double open_, stop_, exit_;
  const double long_, short_, close_;
  double position_;
  double prev_ = 0.0;
};

// One pass over the rows for one variant. Flattened so that the walk, the machine and the
// position writer become one loop whose state stays in registers.
template <bool kDelayOpen, bool kExitLevel, class View, class Rows>
[[gnu::flatten]] Column boll_pass(const View& driving, int64_t rows, Rows filter_rows, const BollParams& kw) {
  BollMachine<kDelayOpen, kExitLevel> machine(kw);
  PositionColumn out(rows);
  const auto on_row = [&](int64_t, bool scored, double, double z) {
    const FilterRow f = filter_rows.next();
    if (scored) machine.step(z, f);
    out.push(machine.position());
  };
  if (kw.zscore) {
    walk_band_scores(driving, rows, kw.window, kw.min_periods, on_row);
  } else {
    walk_unit_scores(driving, rows, on_row);
  }
  return out.finish(std::string());
}

}  // namespace

template <class T>
Column boll(const NumericView<T>& driving, const StrategyFilter* filter, const BollParams& kw) {
  const int64_t rows = strategy_rows(driving.length, filter);
  return with_driving_view(driving, [&](const auto& view) {
    return with_filter_rows(filter, [&](auto filter_rows) {
      return with_flag(kw.delay_open, [&](auto delay_open) {
        return with_flag(kw.exit_width.has_value(), [&](auto exit_level) {
          return boll_pass<decltype(delay_open)::value, decltype(exit_level)::value>(view, rows, filter_rows, kw);
        });
      });
    });
  });
}

template Column boll(const NumericView<int32_t>&, const StrategyFilter*, const BollParams&);
template Column boll(const NumericView<int64_t>&, const StrategyFilter*, const BollParams&);
template Column boll(const NumericView<float>&, const StrategyFilter*, const BollParams&);
template Column boll(const NumericView<double>&, const StrategyFilter*, const BollParams&);

}  // namespace kestrel
