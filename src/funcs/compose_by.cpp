// compose_by: group numbers from a running sum that resets at a threshold.
#include <optional>
#include <string>

#include "kernels/running_groups.h"
#include "src/adapters.h"
#include "src/frame.h"
#include "src/scalar_read.h"

namespace kestrel {

namespace {

bool accepted(const DataType& type) {
  switch (type.id) {
    case TypeId::Int32: case TypeId::Int64: case TypeId::Float32: case TypeId::Float64: return true;
    default: return false;
  }
}

const char* const kExpected = " not supported for compose_by, expected Int32, Int64, Float32, Float64.";

}  // namespace

Column compose_by(Inputs inputs) {
  require_inputs(inputs, "compose_by", {"expr", "by"});
  const Column& x = input_at(inputs, 0);
  // The threshold is checked (length, then type) before the quantities' type.
  const Column& by = input_at(inputs, 1);
  const char* const scalar_message = "By should be a scalar value.";
  if (by.length() != 1) throw Error(scalar_message);
  if (!accepted(by.type)) throw Error("dtype of value: " + display_name(by.type) + kExpected);
  const std::optional<double> threshold = dispatch_numeric(
      by, "compose_by", DispatchMessage::WithExpected, [&](const auto& view) { return read_scalar(view, scalar_message); });
  if (!threshold) throw Error("compose_by: the threshold by is null");

  if (!accepted(x.type)) throw Error("dtype of expr " + display_name(x.type) + kExpected);
  return dispatch_numeric(x, "compose_by", DispatchMessage::WithExpected,
                          [&](const auto& view) { return vcompose_by(view, *threshold, x.name); });
}

}  // namespace kestrel

KESTREL_PLAIN_EXPRESSION(compose_by, kestrel::compose_by, kestrel::int32_field)
