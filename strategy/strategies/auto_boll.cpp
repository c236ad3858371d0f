#include "strategy/strategies/auto_boll.h"

#include "strategy/strategies/sized_band.h"

namespace kestrel {
namespace {

// delay_open is fixed for the call and tested per scored row: the branch always goes the same
// way, which measured as fast as a loop compiled per value.
class AutoBollMachine : public SizedBandPosition {
 public:
  AutoBollMachine(const AutoBollParams& p, AdaptiveSizing& sizing)
      : SizedBandPosition(p, sizing), delay_open_(p.delay_open) {}

  // One scored row: price x, score z.
  void step(double x, double z, const FilterRow& f) {
    const bool long_condition = z >= open_ && (delay_open_ || prev_ < open_) && f.long_open.permits();
    const bool short_condition = z <= -open_ && (delay_open_ || prev_ > -open_) && f.short_open.permits();
    if (position_ <= close_) {
      if (long_condition) return open(x, z, long_);
      if (position_ == close_ && short_condition) return open(x, z, short_);
    } else if (position_ > close_) {
      if (short_condition) return open(x, z, short_);  // a reversal records no trade
    }
    close_on_band(x, z, f);
  }

 private:
  const bool delay_open_;
};

}  // namespace

Column auto_boll(const NumericView<double>& driving, const StrategyFilter* filter, const AutoBollParams& p) {
  AdaptiveSizing sizing(size_map(p.pos_map));
  return with_strategy_inputs(driving, filter, [&](const auto& view, int64_t rows, auto filter_rows) {
    return band_pass(rows, filter_rows, AutoBollMachine(p, sizing),
                     [&](auto&& on_row) { walk_band_scores(view, rows, p.window, p.min_periods, on_row); });
  });
}

}  // namespace kestrel
