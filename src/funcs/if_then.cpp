// if_then: one of two whole columns, chosen by a single Boolean flag.
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

Column if_then(Inputs inputs) {
  const BoolView flag = read_bool(input_at(inputs, 0));
  if (flag.length != 1) throw Error("if_then expects a single boolean value");
  const BitChunk& only = flag.chunks.front();
  if (!only.valid(0)) throw Error("if_then: the condition is null");
  // The chosen column leaves as it came, sharing its chunks; the other one is never read.
  return input_at(inputs, only.value(0) ? 1 : 2);
}

}  // namespace kestrel

KESTREL_PLAIN_EXPRESSION(if_then, kestrel::if_then)
