// Generic window walk over a state with add/remove (stand-in until the shared walk lands).
#pragma once

#include <cstdint>

#include "kernels/vec_core.h"

namespace kestrel {

template <class View, class State, class OnRow>
void walk_window(const View& view, uint64_t window, State& state, OnRow&& on_row) {
  if (window == 0) fault("window must be greater than 0");
  auto head = view.cursor();
  auto tail = view.cursor();
  for (int64_t i = 0; i < view.length; ++i) {
    const Element entering = head.next();
    if (entering.valid) state.add(entering.value);
    on_row(i, entering, static_cast<const State&>(state));
    if (static_cast<uint64_t>(i) + 1 >= window) {
      const Element leaving = tail.next();
      if (leaving.valid) state.remove(leaving.value);
    }
  }
}

}  // namespace kestrel
