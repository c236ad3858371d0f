#include "strategy/strategies/auto_boll.h"

#include "strategy/strategies/sized_band.h"

namespace kestrel {
namespace {

template <bool kDelayOpen>
class AutoBollMachine : public SizedBandPosition {
 public:
  using SizedBandPosition::SizedBandPosition;

  // One scored row: price x, score z.
  void step(double x, double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (kDelayOpen || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (kDelayOpen || prev_ > -open_) && f.short_open.permits();
    if (position_ <= close_) {
      if (long_condition) return open(x, z, long_);
      if (position_ == close_ && short_condition) return open(x, z, short_);
    } else if (position_ > close_) {
      if (short_condition) return open(x, z, short_);  // a reversal records no trade
    }
    close_on_band(x, z, f);
  }
};

}  // namespace

template <class T>
Column auto_boll(const NumericView<T>& driving, const StrategyFilter* filter, const AutoBollParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return with_flag(p.delay_open, [&](auto delay_open) {
      return band_pass(rows, filter_rows, AutoBollMachine<decltype(delay_open)::value>(p, sizing),
                       [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
    });
  });
}

KESTREL_STRATEGY_INSTANCES(, auto_boll, AutoBollParams);

}  // namespace kestrel
