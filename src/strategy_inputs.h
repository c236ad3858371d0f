// Wiring of the strategy expressions: 1 or 5 inputs, the filter columns, the dispatch on the
// driving column's type and the position column handed back. Every strategy export is
//
//   KESTREL_STRATEGY(name, NameKwargs, parameters)
//
// in the strategy's wrapper (src/funcs/<name>.cpp), where parameters(const NameKwargs&) turns the
// keyword record into the engine's parameters, and the engine kestrel::name(const NumericView<double>&
// driving, const StrategyFilter* filter (null without filters), params) returns the position
// column (Float64, the declared field); it throws Error for its own validation failures.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <vector>
#include <string>

#include "src/adapters.h"
#include "src/align.h"
#include "src/frame.h"
#include "strategy/filter.h"

namespace kestrel {

// Reads the inputs at `positions` (always 1, 2, 3, 4) as the filter columns, in that order; the
// first one that is not Boolean ends the call with the Boolean type error naming it.
StrategyFilter from_inputs(Inputs inputs, const std::array<std::size_t, 4>& positions);

// The input count check: 5 inputs build the filter, 1 means none, anything else fails.
std::optional<StrategyFilter> strategy_filter(Inputs inputs, const char* name);

// The driving column's type check alone: the type error naming the expression unless it is one
// read_as_float64 takes.
void require_numeric_driving(const Column& column, const char* name);

// Checks the inputs in order (count, filter types, driving type), then runs strategy(view, filter)
// with the driving column read as Float64 (Float64View: any other numeric type widened once).
// With filters, the five columns are then aligned by row (an input of length 1 is broadcast).
template <class Strategy>
Column run_strategy(const char* name, Inputs inputs, Strategy&& strategy) {
  if (!strategy_filter(inputs, name)) {
    const Float64View driving = read_as_float64(input_at(inputs, 0), name, DispatchMessage::Bare);
    return strategy(driving.view(), nullptr);
  }
  require_numeric_driving(inputs[0], name);  // type before length
  const std::vector<Column> rows = align_rows(std::vector<Column>(inputs.begin(), inputs.end()), name);
  const StrategyFilter filter = from_inputs(Inputs(rows), {1, 2, 3, 4});
  const Float64View driving = read_as_float64(rows[0], name, DispatchMessage::Bare);
  return strategy(driving.view(), &filter);
}

}  // namespace kestrel

// Declares a strategy expression (both exports): kestrel::expressions::name runs the engine
// kestrel::name with the parameters `parameters` makes of the keyword record.
#define KESTREL_STRATEGY(name, Kwargs, parameters)                                                   \
  namespace kestrel::expressions {                                                                   \
  Column name(Inputs inputs, const Kwargs& kw) {                                                     \
    return run_strategy(#name, inputs, [&](const auto& view, const StrategyFilter* filter) -> Column { \
      return ::kestrel::name(view, filter, parameters(kw));                                          \
    });                                                                                              \
  }                                                                                                  \
  }                                                                                                  \
  KESTREL_EXPRESSION(name, Kwargs, ::kestrel::expressions::name, ::kestrel::float64_field)

namespace kestrel::expressions {

// The positions a band strategy emits while long, short and flat: the keywords every band
// strategy's record ends with (each record names its fields in its own order).
struct BandSignalKwargs {
  double long_signal = 0.0;
  double short_signal = 0.0;
  double close_signal = 0.0;
};

}  // namespace kestrel::expressions
