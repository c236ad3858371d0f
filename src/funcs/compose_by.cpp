// compose_by: group numbers from a running sum that resets at a threshold.
#include <string>

#include "kernels/running_groups.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

namespace {

const char* const kExpected = " not supported for compose_by, expected Int32, Int64, Float32, Float64.";

double threshold_of(const Column& by) {
  if (by.length() != 1) throw Error("By should be a scalar value.");
  if (!is_numeric(by.type.id) || (by.type.id != TypeId::Int32 && by.type.id != TypeId::Int64 &&
                                  by.type.id != TypeId::Float32 && by.type.id != TypeId::Float64)) {
    throw Error("dtype of value: " + display_name(by.type) + kExpected);
  }
  Element only{};
  dispatch_numeric(by, "compose_by", DispatchMessage::WithExpected,
                   [&](const auto& view) { only = view.cursor().next(); });
  if (!only.valid) throw Error("compose_by: the threshold by is null");
  return only.value;
}

}  // namespace

Column compose_by(Inputs inputs) {
  const Column& x = input_at(inputs, 0);
  const double threshold = threshold_of(input_at(inputs, 1));
  switch (x.type.id) {
    case TypeId::Int32: case TypeId::Int64: case TypeId::Float32: case TypeId::Float64: break;
    default: throw Error("dtype of expr " + display_name(x.type) + kExpected);
  }
  return dispatch_numeric(x, "compose_by", DispatchMessage::WithExpected,
                          [&](const auto& view) { return vcompose_by(view, threshold, x.name); });
}

}  // namespace kestrel

KESTREL_PLAIN_EXPRESSION(compose_by, kestrel::compose_by)
