// binary_consecutive_prop: how common each row's own value has been in its trailing window.
#include <cstdint>
#include <optional>

#include "kernels/consecutive_prop.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/frame.h"

namespace kestrel {

struct BinaryConsecutivePropKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(BinaryConsecutivePropKwargs, window, min_periods);

Column binary_consecutive_prop(Inputs inputs, const BinaryConsecutivePropKwargs& kw) {
  require_inputs(inputs, "binary_consecutive_prop", {"expr"});
  const Column& x = input_at(inputs, 0);
  const Column flags = cast_column(x, boolean_type());
  return binary_consecutive_prop_to(read_bool(flags), kw.window, kw.min_periods, x.name);
}

}  // namespace kestrel

KESTREL_EXPRESSION(binary_consecutive_prop, kestrel::BinaryConsecutivePropKwargs, kestrel::binary_consecutive_prop,
                   kestrel::float64_field)
