// The martingale sizing rule: a long-only bet fraction that grows after falls of the price and
// resets after rises, checked every `step` rows against a reference price.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/views.h"
#include "kernels/moments.h"
#include "kernels/window.h"
#include "strategy/filter.h"
#include "strategy/strategies/sweep_traits.h"

namespace kestrel {

struct MartingaleParams {
  uint64_t n = 0;     // window of the rolling standard deviation (minimum: max(2, n / 2) values)
  uint64_t step = 1;  // a check point every `step` rows with a price and a spread
  double init_pos = 0.0;
  // Exactly one of the two ways to raise the bet after a fall.
  std::optional<double> win_p_addup;  // add to the win probability and take its Kelly fraction
  std::optional<double> pos_mul;      // multiply the position
  double take_profit = 0.0;           // move threshold, in rolling standard deviations
  double b = 0.0;                     // odds of the Kelly formula
};

// The betting state of one call, fed the rows that have a price and a defined spread. The mode
// (win probability or multiplier) is fixed for the call; it is tested only when the bet is raised.
class MartingaleMachine {
 public:
  explicit MartingaleMachine(const MartingaleParams& p)
      : add_up_mode_(p.win_p_addup.has_value()),
        step_(p.step),
        init_pos_(p.init_pos),
        // The win probability whose Kelly fraction (p * b - (1 - p)) / b is init_pos.
        p0_((p.b * p.init_pos + 1.0) / (p.b + 1.0)),
        add_up_(p.win_p_addup.value_or(0.0)),
        mul_(p.pos_mul.value_or(0.0)),
        take_profit_(p.take_profit),
        b_(p.b),
        win_p_(p0_),
        position_(p.init_pos) {}

  double position() const { return position_; }

  // A row with a price x and a defined spread; spread() computes the rolling standard deviation,
  // needed only at a check point that compares with a reference.
  template <class Spread>
  void step(double x, Spread&& spread, const FilterRow& f) {
    if (++counter_ < step_) return;
    counter_ = 0;
    if (!has_reference_) {
      reference_ = x;
      has_reference_ = true;
      return;
    }
    if (!f.long_open.permits()) {
      win_p_ = p0_;
      position_ = 0.0;
      reference_ = x;
      return;
    }
    const double d = x - reference_;
    const double t = spread() * take_profit_;
    if (d > t) {
      win_p_ = p0_;
      position_ = init_pos_;  // the reset is not capped
      reference_ = x;
    } else if (d < -t) {
      raise();
      reference_ = x;
    }
    // Within +-t (or a NaN difference) nothing changes and the reference stays.
  }

 private:
  // The bet after a fall, capped at 1. The cap is fmin: a NaN operand (from a NaN keyword)
  // yields the other one.
  void raise() {
    if (add_up_mode_) {
      win_p_ = std::fmin(win_p_ + add_up_, 1.0);
      position_ = (win_p_ * b_ - (1.0 - win_p_)) / b_;
    } else {
      // A flattened bet restarts from the initial one rather than staying at 0.
      position_ = position_ == 0.0 ? std::fmin(init_pos_, 1.0) : std::fmin(position_ * mul_, 1.0);
    }
  }

  const bool add_up_mode_;
  const uint64_t step_;
  const double init_pos_, p0_, add_up_, mul_, take_profit_, b_;
  double win_p_;
  double position_;
  uint64_t counter_ = 0;
  bool has_reference_ = false;
  double reference_ = 0.0;
};

// Throws Error unless exactly one of win_p_addup and pos_mul is given.
void check_martingale(const MartingaleParams& params);

// The rows a martingale steps on, kept for every combination with the same window: the price and
// its rolling spread (that of the single walk) on each row that has both.
struct StoredSpreads {
  std::vector<double> x, spread;
  std::vector<uint8_t> scored;

  explicit StoredSpreads(int64_t rows)
      : x(static_cast<std::size_t>(rows)), spread(static_cast<std::size_t>(rows)),
        scored(static_cast<std::size_t>(rows)) {}

  template <class Machine>
  void step(Machine& machine, std::size_t k, const FilterRow& f) const {
    machine.step(x[k], [&] { return spread[k]; }, f);
  }
};

// Calls on_row(i, x, sums) on each of the first `rows` rows: x the price, and sums the rolling
// sums of window n when the row has a price and a defined spread (rolling_std with min_periods not
// given: n / 2 valid values, at least 2), else null. NaN and infinite prices are counted, not
// summed: a window holding one has no spread, so its rows are rows without a score, and once it
// has left the sums are those of the column with a null in its place.
template <class View, class OnRow>
void walk_martingale_rows(const View& view, int64_t rows, uint64_t n, OnRow&& on_row) {
  const double min_valid = static_cast<double>(effective_min_periods(n, std::nullopt, 2));
  RollingSums state;
  walk_window_as_given(view, n, state, [&](int64_t i, Element x, const RollingSums& sums) {
    if (i >= rows) return;
    const bool counted = x.valid && sums.n >= min_valid && sums.nonfinite == 0.0;
    on_row(i, x.value, counted ? &sums : nullptr);
  });
}

template <>
struct SweepTraits<MartingaleParams> {
  static uint64_t key(const MartingaleParams& p) { return p.n; }
  static StoredSpreads scores(const NumericView<double>& price, const MartingaleParams& p, int64_t rows) {
    StoredSpreads out(rows);
    with_fastest_view(price, [&](const auto& view) {
      walk_martingale_rows(view, rows, p.n, [&](int64_t i, double x, const RollingSums* sums) {
        if (sums == nullptr) return;
        const auto k = static_cast<std::size_t>(i);
        out.x[k] = x;
        out.spread[k] = window_std(*sums);
        out.scored[k] = 1;
      });
    });
    return out;
  }
  static NoSizing sizing(const MartingaleParams&) { return {}; }
  static MartingaleMachine machine(const MartingaleParams& p, NoSizing&) { return MartingaleMachine(p); }
  static void check(const MartingaleParams& p, const char* name) {
    require_window(p.n, name);
    check_martingale(p);
  }
};

// The bet fraction after each row. Of the filters only long_open is read: false at a check point
// flattens the bet. Throws Error unless exactly one of win_p_addup and pos_mul is given.
Column martingale(const NumericView<double>& driving, const StrategyFilter* filter, const MartingaleParams& params);

}  // namespace kestrel
