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
#include <deque>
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

// Memory a stream may make the reader hold: a few times its own length, plus a floor so that
// small streams never come near it. Python's pickler writes a plain value in at least one
// byte and the reader keeps at most four for it, so only hand-made streams reach the limit.
inline constexpr std::size_t kBudgetPerByte = 4;
inline constexpr std::size_t kBudgetFloor = std::size_t{32} << 20;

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

// The compact form of a pickle that keyword decoding reads without building a Value tree.
// A value is a 32-bit handle: None, booleans and small integers are the handle itself, any
// other value an index into 16-byte nodes. Container items are handles in one shared store,
// in runs (a list that grows while other containers are built gets one run per batch), and
// text points into the stream wherever the stream holds it verbatim.
namespace doc {

using Handle = std::uint32_t;

// Plain aggregates, so that a new chunk of them is not written before use; a new element is
// value-initialised (all zero).
struct Node {
  Kind kind;
  std::uint8_t flags;
  std::uint16_t aux;    // containers: nesting height once checked; Global: the builtin
  std::uint32_t count;  // containers: item handles (a dict holds key, value, ...); text: length
  std::uint64_t data;   // Int / Float bits; text address; items: first run offset or run list
};

struct Run {
  std::uint64_t offset;
  std::uint32_t count;
  std::uint32_t next;  // index of the next run; 0 ends the list (run 0 is never linked to)
};

// A growing array in fixed chunks of 2^10 elements: growing never copies what is already
// stored and costs one pointer per chunk, so what the reader holds stays close to what it
// counts, while a small pickle still needs only a few small allocations.
template <class T>
class Chunked {
 public:
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return chunks_[i >> kShift][i & kMask]; }
  const T& operator[](std::size_t i) const { return chunks_[i >> kShift][i & kMask]; }
  T& back() { return (*this)[size_ - 1]; }
  T& emplace_back() {
    if ((size_ & kMask) == 0 && (size_ >> kShift) == chunks_.size()) {
      chunks_.push_back(std::make_unique_for_overwrite<T[]>(kMask + 1));
    }
    T& slot = (*this)[size_++];
    slot = T{};
    return slot;
  }
  void push_back(const T& value) { emplace_back() = value; }
  void append(const T* first, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) push_back(first[i]);
  }
  void resize(std::size_t n, const T& fill) {
    while (size_ < n) push_back(fill);
  }

 private:
  static constexpr std::size_t kShift = 10;
  static constexpr std::size_t kMask = (std::size_t{1} << kShift) - 1;
  std::vector<std::unique_ptr<T[]>> chunks_;
  std::size_t size_ = 0;
};

}  // namespace doc

class Document;

// One value of a Document. Valid while the Document and the bytes it was read from live.
class View {
 public:
  View() = default;
  View(const Document* document, doc::Handle handle) : doc_(document), handle_(handle) {}

  Kind kind() const;
  bool boolean() const;
  std::int64_t integer() const;
  double real() const;
  std::string_view text() const;  // Str, Bytes, Global
  bool utf8() const;              // Str always; Bytes when its bytes are UTF-8
  bool has_global() const;        // this value or anything below it
  bool has_big_int() const;
  bool is_sequence() const {
    const Kind k = kind();
    return k == Kind::List || k == Kind::Tuple || k == Kind::Set || k == Kind::FrozenSet;
  }
  // Items of a sequence, entries of a dict.
  std::size_t size() const;
  doc::Handle handle() const { return handle_; }

 private:
  const doc::Node* node() const;
  const Document* doc_ = nullptr;
  doc::Handle handle_ = 0;
  friend class Items;
};

// The items of a sequence in order, or a dict's keys and values alternately.
class Items {
 public:
  explicit Items(View container);
  bool next(View& out);

 private:
  const Document* doc_;
  std::uint64_t offset_ = 0;
  std::uint32_t left_ = 0;  // in the current run
  std::uint32_t next_run_ = 0;
};

class Document {
 public:
  // Reads exactly one pickle spanning the whole range and checks that it is a finite tree of
  // bounded depth. The Document refers to `data`, which must outlive it.
  static Document read(const std::uint8_t* data, std::size_t len);
  View root() const { return {this, root_}; }

 private:
  friend class View;
  friend class Items;
  friend class Reader;
  doc::Chunked<doc::Node> nodes_;
  doc::Chunked<doc::Handle> items_;
  doc::Chunked<doc::Run> runs_;
  std::deque<std::string> owned_text_;  // text the stream does not hold verbatim
  doc::Handle root_ = 0;
};

}  // namespace kestrel::pickle
