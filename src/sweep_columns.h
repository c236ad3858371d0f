// What the native sweep expressions share: their inputs (price, open, close and an optional time
// column, aligned), the checks of the summary's terms, and their output (one struct row of
// statistics per combination, named after price).
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/column.h"
#include "src/account_inputs.h"
#include "src/frame.h"
#include "strategy/filter.h"
#include "strategy/sweep/sweep_boll.h"

namespace kestrel::expressions {

// Checks that every per-combination keyword of `name` has one entry per combination (`n` params).
void require_one_each(const char* name, std::size_t n, std::initializer_list<std::size_t> sizes);

// The terms of the summary, checked with the messages of `name`'s keywords.
SummaryTerms sweep_summary_terms(const char* name, std::optional<double> periods_per_year, double risk_free,
                                 std::optional<double> initial);

// Runs a sweep on the aligned price, open and close (Float64), the time, if given, and the
// strategy's four filter columns, if given (null otherwise).
using SweepRun = std::function<std::vector<Summary>(const NumericView<double>& price, const NumericView<double>& open,
                                                    const NumericView<double>& close, SweepTime time,
                                                    const StrategyFilter* filter)>;

// Checks that `name` has 3, 4, 7 or 8 inputs (price, open, close[, time][, long_open, long_stop,
// short_open, short_stop]), before any keyword.
void require_sweep_inputs(Inputs inputs, const char* name);

// Reads the inputs of `name` (price, open, close[, time][, the four filters]), runs the sweep and
// returns its summaries as a struct column named after price.
Column sweep_column(Inputs inputs, const char* name, const SweepRun& run);

// The body of a sweep expression `name`: its inputs checked, then its combinations (make(kw), which
// checks each) and the summary's terms, then sweep(price, open, close, time, filter, combos,
// account, terms) on the inputs, with the bar account of the keywords.
template <class Kwargs, class Make, class Sweep>
Column sweep_expression(Inputs inputs, const Kwargs& kw, const char* name, Make&& make, Sweep&& sweep) {
  require_sweep_inputs(inputs, name);
  const auto combos = make(kw);
  const SummaryTerms terms = sweep_summary_terms(name, kw.periods_per_year, kw.risk_free, kw.initial);
  equity::CalcFutureRetTerms account;
  account.account = equity::account_terms<equity::BarAccountTerms>(kw);
  account.slippage = kw.slippage;
  return sweep_column(inputs, name, [&](const NumericView<double>& price, const NumericView<double>& open,
                                        const NumericView<double>& close, SweepTime time,
                                        const StrategyFilter* filter) {
    return sweep(price, open, close, time, filter, combos, account, terms);
  });
}

}  // namespace kestrel::expressions
