// Scalar reads: an input that must hold exactly one row, read as one value.
#pragma once

#include <optional>

#include "core/error.h"
#include "core/views.h"

namespace kestrel {

// The one row of `view` as a double (nullopt when it is null). A column of any other length
// fails with the expression's own `message`.
template <class T>
std::optional<double> read_scalar(const NumericView<T>& view, const char* message) {
  if (view.length != 1) throw Error(message);
  const Element only = view.cursor().next();
  if (!only.valid) return std::nullopt;
  return only.value;
}

inline std::optional<bool> read_scalar(const BoolView& view, const char* message) {
  if (view.length != 1) throw Error(message);
  const BitChunk& chunk = view.chunks.front();
  if (!chunk.valid(0)) return std::nullopt;
  return chunk.value(0);
}

}  // namespace kestrel
