/*
 * Builds the PackedBools bitmaps by walking every chunk in order, numbering rows across chunks, so
 * null rows stay clear in both zero-filled bitmaps.
 */
#include "kernels/packed_bools.h"

namespace kestrel {

PackedBools::PackedBools(const BoolView& view)
    : length_(static_cast<uint64_t>(view.length)),
      valid_(static_cast<std::size_t>(length_ / 8 + 16), 0),
      true_(static_cast<std::size_t>(length_ / 8 + 16), 0) {
  uint64_t row = 0;
  for (const BitChunk& c : view.chunks) {
    // The row advances even when the row is null, so bit positions stay aligned with column rows.
    for (int64_t i = 0; i < c.length; ++i, ++row) {
      if (!c.valid(i)) continue;
      set_bit(valid_.data(), static_cast<int64_t>(row));
      if (c.value(i)) set_bit(true_.data(), static_cast<int64_t>(row));
    }
  }
}

}  // namespace kestrel
