// binary_consecutive_prop: how common each row's own value has been in its trailing window.
#include "kernels/binary_consecutive_prop.h"
#include "src/adapters.h"
#include "src/cast.h"
#include "src/window_kwargs.h"

namespace kestrel::expressions {

using BinaryConsecutivePropKwargs = WindowKwargs<"BinaryConsecutivePropKwargs">;

// The single input is cast to Boolean before the kernel reads it, so the kernel always sees flags.
// The result keeps the input's name.
Column binary_consecutive_prop(Inputs inputs, const BinaryConsecutivePropKwargs& kw) {
  // With no input, the call ends here with an Error naming expr rather than a fault in input_at.
  require_inputs(inputs, "binary_consecutive_prop", {"expr"});
  const Column& x = input_at(inputs, 0);
  const Column flags = cast_column(x, boolean_type());
  return kestrel::binary_consecutive_prop(read_bool(flags), kw.window, kw.min_periods, x.name);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(binary_consecutive_prop, kestrel::expressions::BinaryConsecutivePropKwargs,
                   kestrel::expressions::binary_consecutive_prop, kestrel::float64_field)
