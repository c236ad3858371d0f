#include "core/views.h"

#include <cstddef>

namespace kestrel {

// Out of line, so that the widening loops are built once for the library rather than in every
// expression that reads a column as Float64.
template <class T>
void Float64View::widen(const NumericView<T>& source) {
  widened_ = std::make_unique_for_overwrite<double[]>(static_cast<std::size_t>(source.length));
  double* out = widened_.get();
  view_.chunks.reserve(source.chunks.size());
  for (const PrimitiveChunk<T>& c : source.chunks) {
    for (int64_t i = 0; i < c.length; ++i) out[i] = static_cast<double>(c.values[i]);
    view_.chunks.emplace_back(out, c.validity, c.bit_offset, c.length);
    out += c.length;
  }
  view_.length = source.length;
}

Float64View::Float64View(const NumericView<double>& source) : view_(source) {}
Float64View::Float64View(const NumericView<float>& source) { widen(source); }
Float64View::Float64View(const NumericView<int32_t>& source) { widen(source); }
Float64View::Float64View(const NumericView<int64_t>& source) { widen(source); }

}  // namespace kestrel
