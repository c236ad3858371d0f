// Walking several columns together, row by row, when their chunk boundaries differ: rows come
// in runs that lie inside one chunk of every column, so the inner loop reads plain arrays.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "src/column.h"

namespace kestrel::equity {

// Calls body(first_row, run_length) for consecutive runs covering rows [0, n); during a call
// every cursor's chunk() holds the run from its start(). The cursors are ChunkCursors.
template <class Body, class... Cursors>
void for_each_run(int64_t n, Body&& body, Cursors&... cursors) {
  for (int64_t row = 0; row < n;) {
    int64_t run = n - row;
    ((run = std::min(run, cursors.available())), ...);
    body(row, run);
    (cursors.advance(run), ...);
    row += run;
  }
}

}  // namespace kestrel::equity
