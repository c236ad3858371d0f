/*
 * Checks shared by strategy expressions: the input count decides between no filter and four
 * Boolean filter columns, and the driving column's type is checked through the numeric dispatch.
 */
#include "src/strategy_inputs.h"

namespace kestrel {

StrategyFilter from_inputs(Inputs inputs, const std::array<std::size_t, 4>& positions) {
  std::array<BoolView, 4> columns;
  for (std::size_t k = 0; k < positions.size(); ++k) columns[k] = read_bool(input_at(inputs, positions[k]));
  return StrategyFilter(std::move(columns));
}

std::optional<StrategyFilter> strategy_filter(Inputs inputs, const char* name) {
  switch (inputs.size()) {
    case 1: return std::nullopt;
    case 5: return from_inputs(inputs, {1, 2, 3, 4});
    default: throw Error(std::string("wrong length of inputs in function ") + name);
  }
}

void require_numeric_driving(const Column& column, const char* name) {
  // The lambda's result is discarded; only the dispatch's type check matters here.
  dispatch_numeric(column, name, DispatchMessage::Bare, [](const auto&) { return 0; });
}

}  // namespace kestrel
