// sweep_auto_tangqian: a grid of auto_tangqian combinations over one price column, each replayed by
// the bar account and summarised, one struct row per combination (kestrel.sweep's native path).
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
struct SweepAutoTangqianKwargs {
  std::vector<std::tuple<uint64_t, double, double>> params;  // (window, open_width, stop_width)
  std::vector<std::optional<uint64_t>> min_periods;
  std::vector<std::optional<IntPosMap>> pos_map;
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
KESTREL_KWARGS(SweepAutoTangqianKwargs, params, min_periods, pos_map, long_signal, short_signal, close_signal,
               init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type, periods_per_year, risk_free,
               initial);

namespace {

std::vector<AutoTangqianParams> combinations(const SweepAutoTangqianKwargs& kw) {
  const std::size_t n = kw.params.size();
  require_one_each("sweep_auto_tangqian", n,
                   {kw.min_periods.size(), kw.pos_map.size(), kw.long_signal.size(), kw.short_signal.size(),
                    kw.close_signal.size()});
  std::vector<AutoTangqianParams> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& [window, open_width, stop_width] = kw.params[k];
    if (window == 0) throw Error("sweep_auto_tangqian: window must be at least 1");
    // The map is checked here, once, with the single strategy's messages.
    size_map(kw.pos_map[k]);
    out.push_back(AutoTangqianParams{window, open_width, stop_width, kw.min_periods[k], kw.pos_map[k],
                                     kw.long_signal[k], kw.short_signal[k], kw.close_signal[k]});
  }
  return out;
}

}  // namespace

Column sweep_auto_tangqian(Inputs inputs, const SweepAutoTangqianKwargs& kw) {
  return sweep_expression(inputs, kw, "sweep_auto_tangqian", combinations,
                          [](auto&&... args) { return kestrel::sweep_auto_tangqian(args...); });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(sweep_auto_tangqian, kestrel::expressions::SweepAutoTangqianKwargs,
                   kestrel::expressions::sweep_auto_tangqian, (::kestrel::fixed_field<::kestrel::summary_struct_type>))
