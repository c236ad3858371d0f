// cut: each value replaced by the label of its interval between bin edges.
#include <optional>
#include <type_traits>

#include "kernels/cut.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/frame.h"

namespace kestrel::expressions {

struct CutKwargs {
  std::optional<bool> right;
  std::optional<bool> add_bounds;
};
KESTREL_KWARGS(CutKwargs, right, add_bounds);

Column cut(Inputs inputs, const CutKwargs& kw) {
  require_inputs(inputs, "cut", {"expr", "edges", "labels"});
  const Column& x = input_at(inputs, 0);
  const Column labels = cast_column(input_at(inputs, 2), float64_type());
  const CutParams params{kw.right.value_or(true), kw.add_bounds.value_or(true)};
  return dispatch_numeric(x, "cut", DispatchMessage::WithExpected, [&](const auto& view) {
    using T = typename std::decay_t<decltype(view)>::value_type;
    // Edges in the values' own type, so that they compare exactly as the values do.
    const Column edges = cast_column(input_at(inputs, 1), x.type);
    return kestrel::cut(view, NumericView<T>(edges), read_float64(labels), params, x.name);
  });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(cut, kestrel::expressions::CutKwargs, kestrel::expressions::cut, kestrel::float64_field)
