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
#include "src/frame.h"
#include "strategy/sweep/sweep_boll.h"

namespace kestrel::expressions {

// Checks that every per-combination keyword of `name` has one entry per combination (`n` params).
void require_one_each(const char* name, std::size_t n, std::initializer_list<std::size_t> sizes);

// The terms of the summary, checked with the messages of `name`'s keywords.
SummaryTerms sweep_summary_terms(const char* name, std::optional<double> periods_per_year, double risk_free,
                                 std::optional<double> initial);

// Runs a sweep on the aligned price, open and close (Float64) and the time, if given.
using SweepRun = std::function<std::vector<Summary>(const NumericView<double>& price, const NumericView<double>& open,
                                                    const NumericView<double>& close, SweepTime time)>;

// Checks that `name` has 3 or 4 inputs (price, open, close[, time]), before any keyword.
void require_sweep_inputs(Inputs inputs, const char* name);

// Reads the 3 or 4 inputs of `name` (price, open, close[, time]), runs the sweep and returns its
// summaries as a struct column named after price.
Column sweep_column(Inputs inputs, const char* name, const SweepRun& run);

}  // namespace kestrel::expressions
