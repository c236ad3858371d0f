// Reader for Python pickles (protocols 0-5) as Polars hands expression keyword arguments over.
//
// Only plain values are understood. Anything that would need Python to rebuild an object
// (GLOBAL, REDUCE, NEWOBJ, BUILD, ...) is kept as an opaque Global node so the caller can
// reject it with its own message. The one exception is the calls Python's own pickler writes
// for plain values at older protocols: set/frozenset(list), bytes(), bytearray(...) and
// _codecs.encode(text, 'latin1'), under either `builtins` or `__builtin__`, read as the
// Set, FrozenSet or Bytes they build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace kestrel::pickle {

enum class Kind : std::uint8_t {
  None,
  Bool,
  Int,
  BigInt,  // an integer outside int64; only its presence is kept
  Float,
  Bytes,
  Str,
  List,
  Tuple,
  Set,
  FrozenSet,
  Dict,
  Global,  // a module attribute, or an object built by calling one
};

struct Value;
// Nodes are immutable once read, so a memo entry referenced many times is one shared node.
using ValuePtr = std::shared_ptr<const Value>;

struct Value {
  Kind kind = Kind::None;
  // Whether this node or anything below it is a Global / BigInt, so callers check a whole
  // subtree in O(1).
  bool has_global = false;
  bool has_big_int = false;
  bool utf8 = false;  // text is UTF-8: always for Str; checked once for Bytes
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;  // Str, Bytes; Global "module.name" (empty for called objects, long names)
  std::vector<ValuePtr> items;                         // List, Tuple, Set, FrozenSet
  std::vector<std::pair<ValuePtr, ValuePtr>> entries;  // Dict, in stream order

  bool is_sequence() const {
    return kind == Kind::List || kind == Kind::Tuple || kind == Kind::Set ||
           kind == Kind::FrozenSet;
  }
};

// Deepest container nesting accepted, and most MARKs open at once.
inline constexpr std::size_t kMaxDepth = 256;

// The byte stream itself is malformed. what() is "eval error at offset N: description".
class ReadError : public Error {
 public:
  ReadError(std::size_t offset, const std::string& description);
  std::size_t offset() const { return offset_; }
  const std::string& description() const { return description_; }

 private:
  std::size_t offset_;
  std::string description_;
};

// The stream is well formed but its objects do not form a finite tree of bounded depth:
// "recursive structure found" or "recursion limit exceeded".
class StructureError : public Error {
 public:
  using Error::Error;
};

// Strict UTF-8: no overlong forms, surrogates or code points past U+10FFFF.
bool valid_utf8(std::string_view text);

// Reads exactly one pickle spanning the whole range.
ValuePtr read(const std::uint8_t* data, std::size_t len);

}  // namespace kestrel::pickle
