// compose_by: group numbers from a running sum that resets at a threshold.
#include <optional>
#include <string>

#include "kernels/compose_by.h"
#include "src/adapters.h"
#include "src/frame.h"
#include "src/scalar_read.h"

namespace kestrel::expressions {

namespace {

// This suffix is shared by both type errors. It starts with a space so it reads straight after the
// dtype's display name.
const char* const kExpected = " not supported for compose_by, expected Int32, Int64, Float32, Float64.";

}  // namespace

Column compose_by(Inputs inputs) {
  require_inputs(inputs, "compose_by", {"expr", "by"});
  const Column& x = input_at(inputs, 0);
  // The threshold is checked (length, then type) before the quantities' type.
  const Column& by = input_at(inputs, 1);
  // The same message serves the length check and read_scalar, so every unusable threshold reports
  // the same way.
  const char* const scalar_message = "By should be a scalar value.";
  if (by.length() != 1) throw Error(scalar_message);
  if (!dispatches_numeric(by.type)) throw Error("dtype of value: " + display_name(by.type) + kExpected);
  const std::optional<double> threshold = dispatch_numeric(
      by, "compose_by", DispatchMessage::WithExpected, [&](const auto& view) { return read_scalar(view, scalar_message); });
  // A one-row threshold that holds null arrives as an empty optional and is rejected, not used.
  if (!threshold) throw Error("compose_by: the threshold by is null");

  if (!dispatches_numeric(x.type)) throw Error("dtype of expr " + display_name(x.type) + kExpected + column_hint(x));
  // The threshold is read as a double whatever its type, while the quantities keep their own type
  // through the dispatch.
  return dispatch_numeric(x, "compose_by", DispatchMessage::WithExpected,
                          [&](const auto& view) { return kestrel::compose_by(view, *threshold, x.name); });
}

}  // namespace kestrel::expressions

// The host plans compose_by as the first input's name with type Int32.
KESTREL_PLAIN_EXPRESSION(compose_by, kestrel::expressions::compose_by, kestrel::int32_field)
