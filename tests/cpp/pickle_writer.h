// Keyword pickles written as the host writes them (protocol 5, one dict), for callers of the
// evaluation exports that build their keywords in C++.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

namespace kestrel::test {

// Pairs are written as they come: key(), then one value (a tuple is mark(), values, tuple()).
class PickleWriter {
 public:
  PickleWriter() : out_{0x80, 5, '}', '('} {}

  PickleWriter& key(std::string_view name) { return text(name); }
  PickleWriter& none() { return byte('N'); }
  PickleWriter& boolean(bool b) { return byte(b ? 0x88 : 0x89); }
  PickleWriter& integer(__int128 v) {
    if (v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max()) {
      byte('J');
      const auto w = static_cast<uint32_t>(static_cast<int32_t>(v));
      for (int i = 0; i < 4; ++i) byte(static_cast<uint8_t>(w >> (8 * i)));
      return *this;
    }
    std::vector<uint8_t> bytes;  // little-endian two's complement, shortest form
    __int128 x = v;
    do {
      bytes.push_back(static_cast<uint8_t>(x & 0xff));
      x >>= 8;
    } while (!((x == 0 && (bytes.back() & 0x80) == 0) || (x == -1 && (bytes.back() & 0x80) != 0)));
    byte(0x8a).byte(static_cast<uint8_t>(bytes.size()));
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    return *this;
  }
  PickleWriter& real(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    byte('G');
    for (int i = 7; i >= 0; --i) byte(static_cast<uint8_t>(bits >> (8 * i)));
    return *this;
  }
  PickleWriter& text(std::string_view s) {
    const std::size_t n = std::min<std::size_t>(s.size(), 255);
    byte(0x8c).byte(static_cast<uint8_t>(n));
    out_.insert(out_.end(), s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n));
    return *this;
  }
  PickleWriter& mark() { return byte('('); }
  PickleWriter& tuple() { return byte('t'); }

  std::vector<uint8_t> finish() const {
    std::vector<uint8_t> out = out_;
    out.push_back('u');
    out.push_back('.');
    return out;
  }

 private:
  PickleWriter& byte(uint8_t b) {
    out_.push_back(b);
    return *this;
  }
  std::vector<uint8_t> out_;
};

}  // namespace kestrel::test
