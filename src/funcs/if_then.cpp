// if_then: one of two whole columns, chosen by a single Boolean flag.
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

#include "src/adapters.h"
#include "src/frame.h"
#include "src/scalar_read.h"

namespace kestrel::expressions {

namespace {

// The column the query plans with, whichever branch the flag takes: then's name and type. The two
// branches must agree in type, or the host would plan with one type and receive the other; a
// silent cast could lose data (floats to integers, time zones), so the user casts.
Field branch_field(const Field& then, const Field& otherwise) {
  if (!(then.type == otherwise.type)) {
    throw Error("if_then: then (" + display_name(then.type) + ") and otherwise (" + display_name(otherwise.type) +
                ") must have the same type; cast one of them");
  }
  return then;
}

const std::initializer_list<const char*> kInputs = {"condition", "then", "otherwise"};

Field if_then_field(std::span<const Field> inputs) {
  require_inputs(inputs.size(), "if_then", kInputs);
  return branch_field(inputs[1], inputs[2]);
}

}  // namespace

Column if_then(Inputs inputs) {
  require_inputs(inputs, "if_then", kInputs);
  const Column& then = inputs[1];
  const Column& otherwise = inputs[2];
  const Field planned = branch_field(Field{then.name, then.type}, Field{otherwise.name, otherwise.type});
  const std::optional<bool> flag = read_scalar(read_bool(inputs[0]), "if_then expects a single boolean value");
  if (!flag) throw Error("if_then: the condition is null");
  // The chosen column leaves with its own chunks, under the planned name.
  Column out = *flag ? then : otherwise;
  out.name = planned.name;
  return out;
}

}  // namespace kestrel::expressions

KESTREL_PLAIN_EXPRESSION(if_then, kestrel::expressions::if_then, kestrel::field_by<kestrel::expressions::if_then_field>)
