// if_then: one of two whole columns, chosen by a single Boolean flag.
#include <optional>

#include "src/adapters.h"
#include "src/frame.h"
#include "src/scalar_read.h"

namespace kestrel {

Column if_then(Inputs inputs) {
  const std::optional<bool> flag = read_scalar(read_bool(input_at(inputs, 0)), "if_then expects a single boolean value");
  if (!flag) throw Error("if_then: the condition is null");
  // The chosen column leaves as it came, sharing its chunks; the other one is never read.
  return input_at(inputs, *flag ? 1 : 2);
}

}  // namespace kestrel

// The host plans with the second input's field, whichever column the flag chooses.
KESTREL_PLAIN_EXPRESSION(if_then, kestrel::if_then, kestrel::second_input_field)
