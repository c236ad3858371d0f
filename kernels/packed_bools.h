// A Boolean column packed into two contiguous bitmaps, so that the rows of any stretch can be
// read as machine words: bit k of a word is row start + k.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/views.h"

namespace kestrel {

class PackedBools {
 public:
  // Copies the column's values out of its chunks (whatever their offsets) into one bitmap of
  // valid rows and one of true rows; a null row is clear in both.
  explicit PackedBools(const BoolView& view);

  uint64_t length() const { return length_; }

  // Bits of rows start .. start + width - 1 (width <= 64, rows may run past the end: clear).
  uint64_t valid(uint64_t start, unsigned width) const { return read(valid_, start, width); }
  uint64_t truth(uint64_t start, unsigned width) const { return read(true_, start, width); }

  bool valid_at(uint64_t row) const { return get_bit(valid_.data(), static_cast<int64_t>(row)); }
  bool true_at(uint64_t row) const { return get_bit(true_.data(), static_cast<int64_t>(row)); }

 private:
  static_assert(std::endian::native == std::endian::little, "words are read from byte-ordered bitmaps");

  static uint64_t read(const std::vector<uint8_t>& bits, uint64_t start, unsigned width) {
    const uint8_t* p = bits.data() + (start >> 3);
    const unsigned shift = static_cast<unsigned>(start & 7);
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    word >>= shift;
    if (shift != 0) word |= static_cast<uint64_t>(p[8]) << (64 - shift);
    return width >= 64 ? word : word & ((uint64_t{1} << width) - 1);
  }

  uint64_t length_ = 0;
  std::vector<uint8_t> valid_;  // padded so that a word read at any row stays inside
  std::vector<uint8_t> true_;
};

}  // namespace kestrel
