// sweep_boll: a grid of boll combinations over one price column, each replayed by the bar account
// and summarised, one struct row per combination (kestrel.sweep's native path).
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
struct SweepBollKwargs {
  // Each entry is (window, open_width, stop_width, exit_width) for one combination, and exit_width
  // may be None.
  std::vector<std::tuple<uint64_t, double, double, std::optional<double>>> params;
  std::vector<std::optional<uint64_t>> min_periods;
  std::vector<bool> delay_open;
  std::vector<bool> zscore;
  std::vector<double> long_signal;
  std::vector<double> short_signal;
  std::vector<double> close_signal;
  // From here on, the keywords are single values shared by every combination rather than
  // per-combination lists.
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
KESTREL_KWARGS(SweepBollKwargs, params, min_periods, delay_open, zscore, long_signal, short_signal, close_signal,
               init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type, periods_per_year, risk_free,
               initial);

namespace {

std::vector<BollParams> combinations(const SweepBollKwargs& kw) {
  const std::size_t n = kw.params.size();
  // n is the length of params. The six other list sizes are checked against it before the loop
  // indexes each list by k.
  require_one_each("sweep_boll", n, {kw.min_periods.size(), kw.delay_open.size(), kw.zscore.size(),
                                     kw.long_signal.size(), kw.short_signal.size(), kw.close_signal.size()});
  std::vector<BollParams> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& [window, open_width, stop_width, exit_width] = kw.params[k];
    // A zero window is refused only when zscore is on. For example, (0, 2.0, 1.0, None) throws
    // when zscore[k] is true and is kept when it is false.
    if (kw.zscore[k] && window == 0) throw Error("sweep_boll: window must be at least 1 with zscore");
    // Fields must follow BollParams's order. The three signals are all doubles, so a swap would
    // compile.
    out.push_back(BollParams{window, open_width, stop_width, exit_width, kw.min_periods[k], kw.delay_open[k],
                             kw.zscore[k], kw.long_signal[k], kw.short_signal[k], kw.close_signal[k]});
  }
  // The result holds n entries in params order, and an empty params gives an empty result.
  return out;
}

}  // namespace

Column sweep_boll(Inputs inputs, const SweepBollKwargs& kw) {
  // The generic lambda passes kestrel::sweep_boll as one callable object, whatever overloads it
  // has.
  return sweep_expression(inputs, kw, "sweep_boll", combinations,
                          [](auto&&... args) { return kestrel::sweep_boll(args...); });
}

}  // namespace kestrel::expressions

// The result is planned with the fixed summary struct type.
KESTREL_EXPRESSION(sweep_boll, kestrel::expressions::SweepBollKwargs, kestrel::expressions::sweep_boll,
                   (::kestrel::fixed_field<::kestrel::summary_struct_type>))
