// Wiring of the strategy expressions: 1 or 5 inputs, the filter columns, the dispatch on the
// driving column's type and the position column handed back. Every strategy export is
//
//   KESTREL_STRATEGY(name, NameKwargs, strategy_function)
//
// in the strategy's wrapper (src/funcs/<name>.cpp), where strategy_function(const NumericView<T>&
// driving, const StrategyFilter* filter (null without filters), const NameKwargs& kw) turns the
// keyword record into the engine's parameters, runs the engine and returns the position column
// (Float64, the declared field); it throws Error for its own validation failures.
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

// Checks the inputs in order (count, filter types, driving type), then runs
// strategy(view, filter, kw) for the driving column's value type.
// With filters, the five columns are then aligned by row (an input of length 1 is broadcast).
template <class Kwargs, class Strategy>
Column run_strategy(const char* name, Inputs inputs, const Kwargs& kw, Strategy&& strategy) {
  if (!strategy_filter(inputs, name)) {
    return dispatch_numeric(input_at(inputs, 0), name, DispatchMessage::Bare,
                            [&](const auto& view) -> Column { return strategy(view, nullptr, kw); });
  }
  dispatch_numeric(inputs[0], name, DispatchMessage::Bare, [](const auto&) { return 0; });  // type before length
  const std::vector<Column> rows = align_rows(std::vector<Column>(inputs.begin(), inputs.end()), name);
  const StrategyFilter filter = from_inputs(Inputs(rows), {1, 2, 3, 4});
  return dispatch_numeric(rows[0], name, DispatchMessage::Bare,
                          [&](const auto& view) -> Column { return strategy(view, &filter, kw); });
}

}  // namespace kestrel

// Declares a strategy expression (both exports); `function` is a (template) function as above.
#define KESTREL_STRATEGY(name, Kwargs, function)                                                       \
  namespace kestrel::strategy_exports {                                                                \
  inline Column name##_expression(Inputs inputs, const Kwargs& kw) {                                    \
    return run_strategy(#name, inputs, kw, [](const auto& view, const StrategyFilter* filter,           \
                                              const Kwargs& k) -> Column { return function(view, filter, k); }); \
  }                                                                                                    \
  }                                                                                                    \
  KESTREL_EXPRESSION(name, Kwargs, ::kestrel::strategy_exports::name##_expression, ::kestrel::float64_field)
