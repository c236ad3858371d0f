// sweep_auto_boll: a grid of auto_boll combinations over one price column, each replayed by the
// bar account and summarised, one struct row per combination (kestrel.sweep's native path).
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "src/frame.h"
#include "src/sweep_columns.h"
#include "strategy/sweep/sweep_boll.h"

namespace kestrel::expressions {

// Every per-combination keyword is a list with one entry per combination.
struct SweepAutoBollKwargs {
  std::vector<std::tuple<uint64_t, double, double>> params;  // (window, open_width, stop_width)
  std::vector<std::optional<uint64_t>> min_periods;
  std::vector<std::optional<IntPosMap>> pos_map;
  std::vector<bool> delay_open;
  std::vector<double> long_signal;
  std::vector<double> short_signal;
  std::vector<double> close_signal;
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double leverage = 0.0;
  double slippage = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  equity::CommissionType commission_type = equity::CommissionType::Percent;
  std::optional<double> periods_per_year;
  double risk_free = 0.0;
  std::optional<double> initial;
};
KESTREL_KWARGS(SweepAutoBollKwargs, params, min_periods, pos_map, delay_open, long_signal, short_signal, close_signal,
               init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type, periods_per_year, risk_free,
               initial);

namespace {

std::vector<AutoBollParams> combinations(const SweepAutoBollKwargs& kw) {
  const std::size_t n = kw.params.size();
  require_one_each("sweep_auto_boll", n,
                   {kw.min_periods.size(), kw.pos_map.size(), kw.delay_open.size(), kw.long_signal.size(),
                    kw.short_signal.size(), kw.close_signal.size()});
  std::vector<AutoBollParams> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& [window, open_width, stop_width] = kw.params[k];
    if (window == 0) throw Error("sweep_auto_boll: window must be at least 1");
    // The map is checked here, once, with the single strategy's messages.
    size_map(kw.pos_map[k]);
    out.push_back(AutoBollParams{window, open_width, stop_width, kw.min_periods[k], kw.pos_map[k], kw.delay_open[k],
                                 kw.long_signal[k], kw.short_signal[k], kw.close_signal[k]});
  }
  return out;
}

}  // namespace

Column sweep_auto_boll(Inputs inputs, const SweepAutoBollKwargs& kw) {
  return sweep_expression(inputs, kw, "sweep_auto_boll", combinations,
                          [](auto&&... args) { return kestrel::sweep_auto_boll(args...); });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(sweep_auto_boll, kestrel::expressions::SweepAutoBollKwargs,
                   kestrel::expressions::sweep_auto_boll, (::kestrel::fixed_field<::kestrel::summary_struct_type>))
