// sweep_boll: a grid of boll combinations over one price column, each replayed by the bar account
// and summarised, one struct row per combination (kestrel.sweep's native path).
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/result.h"
#include "src/account_inputs.h"
#include "src/adapters.h"
#include "src/align.h"
#include "src/cast.h"
#include "src/frame.h"
#include "strategy/sweep/sweep_boll.h"

namespace kestrel::expressions {

// Every per-combination keyword is a list with one entry per combination.
struct SweepBollKwargs {
  std::vector<std::tuple<uint64_t, double, double, std::optional<double>>> params;
  std::vector<std::optional<uint64_t>> min_periods;
  std::vector<bool> delay_open;
  std::vector<bool> zscore;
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
KESTREL_KWARGS(SweepBollKwargs, params, min_periods, delay_open, zscore, long_signal, short_signal, close_signal,
               init_cash, multiplier, leverage, slippage, c_rate, blowup, commission_type, periods_per_year, risk_free,
               initial);

namespace {

std::vector<BollParams> combinations(const SweepBollKwargs& kw) {
  const std::size_t n = kw.params.size();
  for (const std::size_t size : {kw.min_periods.size(), kw.delay_open.size(), kw.zscore.size(), kw.long_signal.size(),
                                 kw.short_signal.size(), kw.close_signal.size()}) {
    if (size != n) {
      throw Error("sweep_boll: every per-combination keyword needs one entry per combination (" + std::to_string(n) +
                  " params), got " + std::to_string(size));
    }
  }
  std::vector<BollParams> out;
  out.reserve(n);
  for (std::size_t k = 0; k < n; ++k) {
    const auto& [window, open_width, stop_width, exit_width] = kw.params[k];
    if (kw.zscore[k] && window == 0) throw Error("sweep_boll: window must be at least 1 with zscore");
    out.push_back(BollParams{window, open_width, stop_width, exit_width, kw.min_periods[k], kw.delay_open[k],
                             kw.zscore[k], kw.long_signal[k], kw.short_signal[k], kw.close_signal[k]});
  }
  return out;
}

void check_terms(const SweepBollKwargs& kw) {
  const auto positive = [](const std::optional<double>& x) { return !x || (std::isfinite(*x) && *x > 0.0); };
  if (!positive(kw.periods_per_year)) throw Error("sweep_boll: periods_per_year must be above 0 and finite");
  if (!positive(kw.initial)) throw Error("sweep_boll: initial must be above 0 and finite");
  if (!std::isfinite(kw.risk_free)) throw Error("sweep_boll: risk_free must be finite");
}

Column summary_column(const std::vector<Summary>& rows) {
  const auto n = static_cast<int64_t>(rows.size());
  using Floats = ResultBuilder<double, NanPolicy::Keep>;
  std::vector<Floats> floats;
  floats.reserve(9);
  for (int f = 0; f < 9; ++f) floats.emplace_back(n);
  ResultBuilder<int64_t> duration(n);
  for (const Summary& s : rows) {
    const Stat<double>* values[] = {&s.total_return, &s.cagr,  &s.volatility, &s.sharpe,  &s.sortino,
                                    &s.max_drawdown, &s.calmar, &s.exposure,  &s.turnover};
    for (int f = 0; f < 9; ++f) floats[static_cast<std::size_t>(f)].push(values[f]->valid, values[f]->value);
    duration.push(s.max_drawdown_duration.valid, s.max_drawdown_duration.value);
  }
  std::vector<OwnedArray> children;
  children.reserve(10);
  for (int f = 0; f < 6; ++f) children.push_back(floats[static_cast<std::size_t>(f)].finish_array());
  children.push_back(duration.finish_array());
  for (int f = 6; f < 9; ++f) children.push_back(floats[static_cast<std::size_t>(f)].finish_array());
  std::vector<Buffer> validity;
  validity.emplace_back();  // no struct-level nulls
  return single_chunk_column("summary", summary_struct_type(),
                             make_array(n, 0, std::move(validity), std::move(children)));
}

}  // namespace

Column sweep_boll(Inputs inputs, const SweepBollKwargs& kw) {
  require_inputs(inputs, "sweep_boll", {"price", "open", "close"});
  if (inputs.size() != 3 && inputs.size() != 4) {
    throw Error("sweep_boll takes 3 or 4 inputs (price, open, close[, time]), got " + std::to_string(inputs.size()));
  }
  const std::vector<BollParams> combos = combinations(kw);
  check_terms(kw);
  std::vector<Column> columns = {input_at(inputs, 0), cast_column(input_at(inputs, 1), float64_type()),
                                 cast_column(input_at(inputs, 2), float64_type())};
  if (inputs.size() == 4) columns.push_back(cast_column(input_at(inputs, 3), datetime_ns_type()));
  columns = align_rows(std::move(columns), "sweep_boll");
  const Float64View price = read_as_float64(columns[0], "sweep_boll", DispatchMessage::Bare);
  // The time as one run of nanoseconds and validity bits, whatever its chunks.
  std::vector<int64_t> time_values;
  std::vector<uint8_t> time_validity;
  SweepTime time;
  if (columns.size() == 4) {
    const NumericView<int64_t> view(columns[3]);
    time_values.reserve(static_cast<std::size_t>(view.length));
    time_validity.assign(static_cast<std::size_t>((view.length + 7) / 8), 0);
    int64_t i = 0;
    for (const PrimitiveChunk<int64_t>& c : view.chunks) {
      for (int64_t j = 0; j < c.length; ++j, ++i) {
        time_values.push_back(c.values[j]);
        if (c.valid(j)) set_bit(time_validity.data(), i);
      }
    }
    time = SweepTime{time_values.data(), time_validity.data()};
  }
  equity::CalcFutureRetTerms account;
  account.account = equity::account_terms<equity::BarAccountTerms>(kw);
  account.slippage = kw.slippage;
  SummaryTerms terms{kw.periods_per_year, kw.risk_free, kw.initial};
  const std::vector<Summary> rows = kestrel::sweep_boll(price.view(), read_float64(columns[1]),
                                                        read_float64(columns[2]), time, combos, account, terms);
  Column out = summary_column(rows);
  out.name = input_at(inputs, 0).name;
  return out;
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(sweep_boll, kestrel::expressions::SweepBollKwargs, kestrel::expressions::sweep_boll,
                   (::kestrel::fixed_field<::kestrel::summary_struct_type>))
