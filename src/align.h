// Row-aligned inputs: columns an expression reads row by row together. An input of one row is
// broadcast to the length of the longest input, as the host does for a literal; any other
// difference of lengths is an Error naming the expression and both lengths, never a silent cut
// to the shortest input.
#pragma once

#include <vector>

#include "core/column.h"

namespace kestrel {

std::vector<Column> align_rows(std::vector<Column> columns, const char* expression);

// A column of `rows` rows, each a copy of the one row of `column` (fixed-width and Boolean types).
Column broadcast_row(const Column& column, int64_t rows);

}  // namespace kestrel
