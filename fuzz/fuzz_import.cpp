// libFuzzer target: the fuzz input plays a hostile host. It builds the records a host hands over
// (ExportedSeries wrapping ArrowSchema/ArrowArray trees: formats, flags, lengths, offsets, null
// counts, buffer counts, children, dictionaries, records already released, null pointers) and
// keyword pickles, calls the evaluation and field exports of every expression of the table
// (src/expressions.h), and takes the result as a host would. Every buffer is exactly as long as
// its record claims (a window of rows [offset, offset + length) is allocated, nothing before or
// after it), so any read outside it is a sanitizer report; text buffers end at an unreadable
// page, since the number parsers that read them are not instrumented. Findings: a crash or
// sanitizer report, a record released twice or never, a result that is neither a well-formed
// column, nor an error message, nor "PANIC".
//
// Build from the repository root:
//   clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all
//     -ffp-contract=off -I. fuzz/fuzz_import.cpp $(ls core/*.cpp src/*.cpp src/funcs/*.cpp kernels/*.cpp
//     strategy/*.cpp strategy/*/*.cpp | grep -v src/module.cpp) -o fuzz_import
// Run (scripts/fuzz.sh does both): ./fuzz_import -max_len=4096 -max_total_time=60 CORPUS_DIR
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "core/arrow_abi.h"
#include "src/exchange.h"
#include "src/expressions.h"
#include "src/frame.h"
#include "tests/cpp/pickle_writer.h"
#include "tests/cpp/plugin_exports.h"


namespace {

using Fdp = FuzzedDataProvider;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kI64Min = std::numeric_limits<int64_t>::min();

[[noreturn]] void finding(const std::string& what) {
  std::fprintf(stderr, "FINDING: %s\n", what.c_str());
  std::abort();
}

// ---------------------------------------------------------------------------------------------
// The types the host sends: a format string and the layout the host builds its arrays with.

enum class Shape { Null, Bits, Fixed, Offsets32, Offsets64, View, List32, List64, FixedList, Struct, Dictionary, Opaque };

struct TypeNode {
  std::string format;
  Shape shape = Shape::Null;
  int width = 0;  // Fixed: bytes per value; Dictionary: bytes per index; FixedList: list size
  std::vector<TypeNode> children;
  std::vector<TypeNode> dictionary;  // Dictionary: the values type
  std::string name;
};

struct Leaf {
  const char* format;
  Shape shape;
  int width;
};

// The types the expressions read first (the casts and dispatches take these), then the rest.
constexpr std::array<Leaf, 12> kCommonLeaves{{
    {"g", Shape::Fixed, 8}, {"l", Shape::Fixed, 8}, {"i", Shape::Fixed, 4}, {"f", Shape::Fixed, 4},
    {"b", Shape::Bits, 0}, {"n", Shape::Null, 0}, {"tsn:", Shape::Fixed, 8}, {"tsu:UTC", Shape::Fixed, 8},
    {"tdD", Shape::Fixed, 4}, {"u", Shape::Offsets32, 0}, {"vu", Shape::View, 0}, {"U", Shape::Offsets64, 0},
}};
constexpr std::array<Leaf, 25> kOtherLeaves{{
    {"c", Shape::Fixed, 1}, {"s", Shape::Fixed, 2}, {"C", Shape::Fixed, 1}, {"S", Shape::Fixed, 2},
    {"I", Shape::Fixed, 4}, {"L", Shape::Fixed, 8}, {"e", Shape::Fixed, 2}, {"tdm", Shape::Fixed, 8},
    {"tts", Shape::Fixed, 4}, {"ttm", Shape::Fixed, 4}, {"ttu", Shape::Fixed, 8}, {"ttn", Shape::Fixed, 8},
    {"tDs", Shape::Fixed, 8}, {"tDn", Shape::Fixed, 8}, {"tsm:", Shape::Fixed, 8},
    {"tss:Asia/Tokyo", Shape::Fixed, 8}, {"d:10,2", Shape::Fixed, 16}, {"d:9,2,32", Shape::Fixed, 4},
    {"d:18,3,64", Shape::Fixed, 8}, {"d:40,5,256", Shape::Fixed, 32}, {"_pli128", Shape::Fixed, 16},
    {"_plu128", Shape::Fixed, 16}, {"z", Shape::Offsets32, 0}, {"Z", Shape::Offsets64, 0},
    {"vz", Shape::View, 0},
}};
// Dictionary index formats: the integers, then some the library must refuse.
constexpr std::array<Leaf, 11> kIndexFormats{{
    {"c", Shape::Fixed, 1}, {"s", Shape::Fixed, 2}, {"i", Shape::Fixed, 4}, {"l", Shape::Fixed, 8},
    {"C", Shape::Fixed, 1}, {"S", Shape::Fixed, 2}, {"I", Shape::Fixed, 4}, {"L", Shape::Fixed, 8},
    {"g", Shape::Fixed, 8}, {"b", Shape::Fixed, 1}, {"u", Shape::Fixed, 4},
}};

TypeNode leaf(const Leaf& l) { return TypeNode{l.format, l.shape, l.width, {}, {}, {}}; }

std::string fuzz_name(Fdp& fdp) {
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: return "x";
    case 1: return "";
    default: return fdp.ConsumeRandomLengthString(12);  // arbitrary bytes, invalid UTF-8 included
  }
}

TypeNode fuzz_type(Fdp& fdp, int depth) {
  TypeNode t;
  const int pick = fdp.ConsumeIntegralInRange(0, depth >= 3 ? 11 : 15);
  if (pick <= 7) {
    t = leaf(kCommonLeaves[fdp.ConsumeIntegralInRange<std::size_t>(0, kCommonLeaves.size() - 1)]);
  } else if (pick <= 10) {
    t = leaf(kOtherLeaves[fdp.ConsumeIntegralInRange<std::size_t>(0, kOtherLeaves.size() - 1)]);
  } else if (pick == 11) {
    if (fdp.ConsumeBool()) {
      const int width = fdp.ConsumeIntegralInRange(1, 24);
      t = TypeNode{"w:" + std::to_string(width), Shape::Fixed, width, {}, {}, {}};
    } else {
      // Text the library may or may not read as a format; such arrays carry no buffers.
      t = TypeNode{fdp.ConsumeRandomLengthString(8), Shape::Opaque, 0, {}, {}, {}};
    }
  } else if (pick == 12) {
    const bool wide = fdp.ConsumeBool();
    t = TypeNode{wide ? "+L" : "+l", wide ? Shape::List64 : Shape::List32, 0, {}, {}, {}};
    t.children.push_back(fuzz_type(fdp, depth + 1));
  } else if (pick == 13) {
    const int size = fdp.ConsumeIntegralInRange(1, 4);
    t = TypeNode{"+w:" + std::to_string(size), Shape::FixedList, size, {}, {}, {}};
    t.children.push_back(fuzz_type(fdp, depth + 1));
  } else if (pick == 14) {
    t = TypeNode{"+s", Shape::Struct, 0, {}, {}, {}};
    const int n = fdp.ConsumeIntegralInRange(0, 3);
    for (int i = 0; i < n; ++i) t.children.push_back(fuzz_type(fdp, depth + 1));
  } else {
    const Leaf& index = kIndexFormats[fdp.ConsumeIntegralInRange<std::size_t>(0, kIndexFormats.size() - 1)];
    t = TypeNode{index.format, Shape::Dictionary, index.width, {}, {}, {}};
    t.dictionary.push_back(fuzz_type(fdp, depth + 1));
  }
  for (TypeNode& child : t.children) child.name = fuzz_name(fdp);
  return t;
}

// ---------------------------------------------------------------------------------------------
// The host's records. Each record has a node that counts its releases; the bookkeeping outlives
// the records, so a second release is caught even through a stale copy.

class Host;

struct ArrayPrivate {
  Host* host;
  std::size_t node;
  std::vector<void*> blocks;          // what the buffers point into
  std::vector<std::pair<void*, std::size_t>> mappings;  // fenced blocks
  std::vector<const void*> buffers;   // what the record's buffers field points at
  std::vector<ArrowArray*> children;  // owned child records (released with this one)
  ArrowArray* dictionary = nullptr;
  std::vector<ArrowArray*> child_pointers;  // what the record's children field points at
};

struct SchemaPrivate {
  Host* host;
  std::size_t node;
  std::string format, name;
  std::vector<ArrowSchema*> children;
  ArrowSchema* dictionary = nullptr;
  std::vector<ArrowSchema*> child_pointers;
};

struct SeriesPrivate {
  Host* host;
  std::size_t node;
  ArrowSchema* schema = nullptr;
  std::vector<ArrowArray*> boxes;
  std::unique_ptr<ArrowArray*[]> arrays;
};

void release_host_array(ArrowArray* array);
void release_host_schema(ArrowSchema* schema);
void release_host_series(ExportedSeries* series);

class Host {
 public:
  explicit Host(Fdp& fdp) : fdp_(fdp) {}
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ~Host() {
    for (ArrowArray* box : array_boxes_) delete box;
    for (ArrowSchema* box : schema_boxes_) delete box;
  }

  std::size_t node(const char* kind) {
    releases_.push_back(0);
    kinds_.push_back(kind);
    return releases_.size() - 1;
  }

  void released(std::size_t node) {
    if (++releases_[node] > 1) finding(std::string(kinds_[node]) + " record released twice");
  }
  int releases(std::size_t node) const { return releases_[node]; }
  std::size_t node_count() const { return releases_.size(); }

  void check_every_record_released_once() const {
    for (std::size_t i = 0; i < releases_.size(); ++i) {
      if (releases_[i] != 1) finding(std::string(kinds_[i]) + " record never released");
    }
  }

  // Boxes live until the iteration ends, so that a record's memory stays readable (as the
  // interface requires) after its release.
  ArrowArray* new_array_box() { return array_boxes_.emplace_back(new ArrowArray{}); }
  ArrowSchema* new_schema_box() { return schema_boxes_.emplace_back(new ArrowSchema{}); }

  ArrayPrivate& array_private() { return arrays_.emplace_back(); }
  SchemaPrivate& schema_private() { return schemas_.emplace_back(); }
  SeriesPrivate& series_private() { return series_.emplace_back(); }

  Fdp& fdp() { return fdp_; }

  // A block of exactly `bytes` bytes filled from the input (zeros once it runs out); freed when
  // its record is released.
  void* block(ArrayPrivate& owner, std::size_t bytes) {
    auto* data = static_cast<uint8_t*>(std::malloc(bytes));
    if (data == nullptr && bytes > 0) std::abort();
    const std::vector<uint8_t> fill = fdp_.ConsumeBytes<uint8_t>(bytes);
    if (bytes > 0) std::memset(data, 0, bytes);
    if (!fill.empty()) std::memcpy(data, fill.data(), fill.size());
    owner.blocks.push_back(data);
    return data;
  }

  // The same, ending where an unreadable page begins: text is parsed by code the sanitizers do
  // not see (the standard library's number parsers), and a read past the end must still fault.
  void* fenced_block(ArrayPrivate& owner, std::size_t bytes) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t span = (bytes + page - 1) / page * page + page;
    void* base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED || mprotect(static_cast<uint8_t*>(base) + span - page, page, PROT_NONE) != 0) std::abort();
    owner.mappings.emplace_back(base, span);
    uint8_t* data = static_cast<uint8_t*>(base) + span - page - bytes;
    const std::vector<uint8_t> fill = fdp_.ConsumeBytes<uint8_t>(bytes);
    if (!fill.empty()) std::memcpy(data, fill.data(), fill.size());
    return data;
  }

 private:
  Fdp& fdp_;
  std::vector<int> releases_;
  std::vector<const char*> kinds_;
  std::deque<ArrayPrivate> arrays_;
  std::deque<SchemaPrivate> schemas_;
  std::deque<SeriesPrivate> series_;
  std::vector<ArrowArray*> array_boxes_;
  std::vector<ArrowSchema*> schema_boxes_;
};

// What releasing a host-built schema or array does alike: the host hears of it, and the children
// and the dictionary still owned are released.
template <class Private>
void release_owned(Private* priv) {
  priv->host->released(priv->node);
  for (auto* child : priv->children) {
    if (child->release != nullptr) child->release(child);
  }
  if (priv->dictionary != nullptr && priv->dictionary->release != nullptr) priv->dictionary->release(priv->dictionary);
}

void release_host_array(ArrowArray* array) {
  auto* priv = static_cast<ArrayPrivate*>(array->private_data);
  release_owned(priv);
  for (void* block : priv->blocks) std::free(block);
  for (const auto& [base, span] : priv->mappings) munmap(base, span);
  priv->blocks.clear();
  priv->mappings.clear();
  array->release = nullptr;
}

void release_host_schema(ArrowSchema* schema) {
  release_owned(static_cast<SchemaPrivate*>(schema->private_data));
  schema->release = nullptr;
}

// The host's wrapping only: the chunks belong to whoever moved them out.
void release_host_series(ExportedSeries* series) {
  auto* priv = static_cast<SeriesPrivate*>(series->private_data);
  priv->host->released(priv->node);
  if (priv->schema->release != nullptr) priv->schema->release(priv->schema);
  priv->arrays.reset();
  series->release = nullptr;
}

// One in `n` (the input decides).
bool rarely(Fdp& fdp, int n = 16) { return fdp.ConsumeIntegralInRange(1, n) == 1; }

// ---------------------------------------------------------------------------------------------
// Schemas.

// Completes a host-built schema or array (its children, dictionary and release) into `out`. Now
// and then the child list is left out, or `out` comes already released by the host.
template <class Arrow, class Private>
void hand_over(Fdp& fdp, Arrow made, Private& priv, Arrow* dictionary, void (*release)(Arrow*), Arrow* out) {
  made.n_children = static_cast<int64_t>(priv.child_pointers.size());
  made.children = priv.child_pointers.empty() || rarely(fdp, 64) ? nullptr : priv.child_pointers.data();
  made.dictionary = dictionary;
  made.release = release;
  made.private_data = &priv;
  *out = made;
  if (rarely(fdp, 48)) out->release(out);
}

void build_schema(Host& host, const TypeNode& type, const std::string& name, ArrowSchema* out, int depth) {
  Fdp& fdp = host.fdp();
  SchemaPrivate& priv = host.schema_private();
  priv.host = &host;
  priv.node = host.node("schema");
  priv.format = type.format;
  priv.name = name;
  for (const TypeNode& child : type.children) {
    ArrowSchema* box = host.new_schema_box();
    build_schema(host, child, child.name, box, depth + 1);
    priv.children.push_back(box);
  }
  if (!type.dictionary.empty()) {
    priv.dictionary = host.new_schema_box();
    build_schema(host, type.dictionary.front(), "", priv.dictionary, depth + 1);
  }
  priv.child_pointers = priv.children;
  ArrowSchema s{};
  s.format = priv.format.c_str();
  s.name = priv.name.c_str();
  s.metadata = nullptr;
  s.flags = kestrel::kArrowFlagNullable;
  ArrowSchema* dictionary = priv.dictionary;
  if (rarely(fdp, 6)) {
    switch (fdp.ConsumeIntegralInRange(0, 7)) {
      case 0: s.format = nullptr; break;
      case 1: s.name = nullptr; break;
      case 2: s.flags = fdp.ConsumeIntegral<int64_t>(); break;
      case 3: priv.child_pointers.push_back(nullptr); break;  // a null child
      case 4:
        if (!priv.child_pointers.empty()) priv.child_pointers.pop_back();  // a child left out (still owned)
        break;
      case 5: dictionary = nullptr; break;  // a dictionary left out (still owned)
      case 6: {
        if (depth < 3 && priv.dictionary == nullptr) {  // a dictionary where the format names no index
          priv.dictionary = host.new_schema_box();
          build_schema(host, leaf(kCommonLeaves[0]), "", priv.dictionary, depth + 1);
          dictionary = priv.dictionary;
        }
        break;
      }
      default: {
        if (depth < 3) {  // one child more
          ArrowSchema* box = host.new_schema_box();
          build_schema(host, leaf(kCommonLeaves[0]), "extra", box, depth + 1);
          priv.children.push_back(box);
          priv.child_pointers.push_back(box);
        }
      }
    }
  }
  hand_over(fdp, s, priv, dictionary, release_host_schema, out);
}

// ---------------------------------------------------------------------------------------------
// Arrays.

// Where a chunk's rows lie: an honest window of rows, or a header no buffer can satisfy.
struct Rows {
  int64_t offset = 0;
  int64_t length = 0;
  bool honest = true;
};

// Headers that no memory can back: negative, or offset + length past what 64 bits hold, or a
// byte position (row times `width`, the widest value in bytes the layout stores per row) past
// it, which wraps around to an address near, or before, the buffer.
Rows hostile_rows(Fdp& fdp, int width) {
  constexpr int64_t k62 = int64_t{1} << 62;
  std::vector<std::array<int64_t, 2>> table = {
      {-1, 3}, {0, -1}, {kI64Min, 2}, {2, kI64Min}, {kI64Max, 1}, {1, kI64Max}, {k62, k62}, {kI64Max - 2, 5},
      {kI64Max, kI64Max}, {5, kI64Max - 2},
  };
  if (width >= 2) {
    // Rows whose bytes reach 2^64 (for two-byte values, as many as a row number can be).
    const auto wrap = static_cast<int64_t>(std::min<__int128>((__int128{1} << 64) / width, kI64Max));
    table.push_back({wrap - 1, 1});                          // the one row sits just before the buffer
    table.push_back({wrap, 2});                              // the rows sit at the buffer's start
    table.push_back({0, wrap == kI64Max ? wrap : wrap + 1});  // rows enough to wrap
  }
  const auto& pick = table[fdp.ConsumeIntegralInRange<std::size_t>(0, table.size() - 1)];
  return Rows{pick[0], pick[1], false};
}

Rows fuzz_rows(Fdp& fdp, bool leaf_layout, int max_length, int widest) {
  const int mode = fdp.ConsumeIntegralInRange(0, 31);
  if (mode == 0 && widest > 0) return hostile_rows(fdp, widest);
  if (mode == 0) return Rows{-1 - fdp.ConsumeIntegralInRange<int64_t>(0, 3), 0, false};
  Rows rows;
  rows.length = fdp.ConsumeIntegralInRange<int64_t>(0, fdp.ConsumeBool() ? 8 : max_length);
  if (mode <= 2 && leaf_layout) {
    // Far into a buffer whose earlier rows the host never hands over: only the window exists.
    rows.offset = fdp.ConsumeIntegralInRange<int64_t>(int64_t{1} << 20, int64_t{1} << 36);
  } else if (mode <= 12) {
    rows.offset = fdp.ConsumeIntegralInRange<int64_t>(0, leaf_layout ? 70 : 9);
  }
  return rows;
}

// A buffer holding rows [first, first + count) of `width`-byte values, addressed as if it began
// at row 0: the bytes before and after the window are not the host's to give.
const void* window_buffer(Host& host, ArrayPrivate& priv, int64_t first, int64_t count, int64_t width) {
  const auto bytes = static_cast<std::size_t>(count * width);
  auto* data = static_cast<uint8_t*>(host.block(priv, bytes));
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) - static_cast<uintptr_t>(first * width));
}

// Bitmap bits [first, first + count).
const void* window_bits(Host& host, ArrayPrivate& priv, int64_t first, int64_t count) {
  const int64_t begin = first >> 3, end = (first + count + 7) >> 3;
  auto* data = static_cast<uint8_t*>(host.block(priv, static_cast<std::size_t>(end - begin)));
  return reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(data) - static_cast<uintptr_t>(begin));
}

// A small block standing in for a buffer behind a header no memory can back.
const void* token_buffer(Host& host, ArrayPrivate& priv) { return host.block(priv, 16); }

int64_t count_nulls(const void* bits, int64_t offset, int64_t length) {
  int64_t nulls = 0;
  for (int64_t i = 0; i < length; ++i) nulls += !kestrel::get_bit(static_cast<const uint8_t*>(bits), offset + i);
  return nulls;
}

void build_array(Host& host, const TypeNode& type, ArrowArray* out, int depth, int64_t min_length = -1);

// Offsets [offset, offset + length] and the data they point into (`width`: 4 or 8 bytes).
// Honest offsets climb from a base; raw ones are whatever the input says, over a data buffer as
// long as the last offset claims.
void offset_buffers(Host& host, ArrayPrivate& priv, const Rows& rows, int width, int64_t* data_end) {
  Fdp& fdp = host.fdp();
  const int64_t count = rows.length + 1;
  const void* offsets = window_buffer(host, priv, rows.offset, count, width);
  auto* first = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(offsets) + static_cast<uintptr_t>(rows.offset * width));
  const bool raw = rarely(fdp, 24);
  int64_t value = fdp.ConsumeIntegralInRange<int64_t>(0, 40);
  int64_t last = 0;
  for (int64_t i = 0; i < count; ++i) {
    if (raw) value = fdp.ConsumeIntegralInRange<int64_t>(-3, 60);
    else if (i > 0) value += fdp.ConsumeIntegralInRange<int64_t>(0, 9);
    if (width == 4) {
      const auto v = static_cast<int32_t>(value);
      std::memcpy(first + i * 4, &v, 4);
    } else {
      std::memcpy(first + i * 8, &value, 8);
    }
    last = value;
  }
  *data_end = std::max<int64_t>(last, 0);
  priv.buffers.push_back(offsets);
}

void build_array(Host& host, const TypeNode& type, ArrowArray* out, int depth, int64_t min_length) {
  Fdp& fdp = host.fdp();
  ArrayPrivate& priv = host.array_private();
  priv.host = &host;
  priv.node = host.node("array");

  const bool leaf_layout = type.shape != Shape::List32 && type.shape != Shape::List64 &&
                           type.shape != Shape::FixedList && type.shape != Shape::Struct &&
                           type.shape != Shape::Dictionary && type.shape != Shape::Opaque;
  int widest = 1;  // the widest value per row the layout stores, in bytes
  switch (type.shape) {
    case Shape::Fixed:
    case Shape::Dictionary: widest = type.width; break;
    case Shape::Offsets32:
    case Shape::List32: widest = 4; break;
    case Shape::Offsets64:
    case Shape::List64: widest = 8; break;
    case Shape::View: widest = 16; break;
    case Shape::Null:
    case Shape::Opaque: widest = 0; break;
    default: break;
  }
  Rows rows = fuzz_rows(fdp, leaf_layout, depth == 0 ? 300 : 12, widest);
  if (type.shape == Shape::Opaque && rows.honest) rows.length = std::min<int64_t>(rows.length, 3);
  // A child's rows are counted from the parent's offset: it needs `min_length` of them.
  if (min_length >= 0 && rows.honest) rows.length = std::max(rows.length, min_length);

  // Validity: none, or one bit per row.
  int64_t null_count = 0;
  const bool has_validity = type.shape != Shape::Null && type.shape != Shape::Opaque && fdp.ConsumeBool();
  if (type.shape != Shape::Null && type.shape != Shape::Opaque) {
    if (!has_validity) {
      priv.buffers.push_back(nullptr);
    } else if (rows.honest) {
      priv.buffers.push_back(window_bits(host, priv, rows.offset, rows.length));
      null_count = count_nulls(priv.buffers.back(), rows.offset, rows.length);
    } else {
      priv.buffers.push_back(token_buffer(host, priv));
      null_count = 1;
    }
  }

  auto values = [&](int64_t width) {
    priv.buffers.push_back(rows.honest ? window_buffer(host, priv, rows.offset, rows.length, width)
                                       : token_buffer(host, priv));
  };
  const int64_t end = rows.honest ? rows.offset + rows.length : 0;
  switch (type.shape) {
    case Shape::Null:
      if (rarely(fdp, 8)) priv.buffers.push_back(nullptr);  // a null array may list its absent validity
      break;
    case Shape::Opaque:
      break;
    case Shape::Bits:
      priv.buffers.push_back(rows.honest ? window_bits(host, priv, rows.offset, rows.length) : token_buffer(host, priv));
      break;
    case Shape::Fixed:
      values(type.width);
      break;
    case Shape::Offsets32:
    case Shape::Offsets64: {
      const int width = type.shape == Shape::Offsets32 ? 4 : 8;
      int64_t data_end = 16;
      if (rows.honest) offset_buffers(host, priv, rows, width, &data_end);
      else priv.buffers.push_back(token_buffer(host, priv));
      priv.buffers.push_back(data_end == 0 && fdp.ConsumeBool() ? nullptr
                                                              : host.fenced_block(priv, static_cast<std::size_t>(data_end)));
      break;
    }
    case Shape::View: {
      // Views, the data buffers, then their sizes (int64 each).
      const int data_buffers = fdp.ConsumeIntegralInRange(0, 3);
      std::vector<int64_t> sizes;
      for (int k = 0; k < data_buffers; ++k) sizes.push_back(fdp.ConsumeIntegralInRange<int64_t>(0, 64));
      values(16);
      if (rows.honest) {
        auto* views = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(priv.buffers.back()) +
                                                 static_cast<uintptr_t>(rows.offset * 16));
        const bool raw = rarely(fdp, 24);
        for (int64_t i = 0; i < rows.length && !raw; ++i) {
          uint8_t* view = views + 16 * i;
          int32_t length = fdp.ConsumeIntegralInRange<int32_t>(0, 40);
          const int index = data_buffers == 0 ? -1 : fdp.ConsumeIntegralInRange(0, data_buffers - 1);
          if (length > 12 && (index < 0 || sizes[static_cast<std::size_t>(index)] < length)) length %= 13;
          std::memcpy(view, &length, 4);
          if (length > 12) {
            const auto start = fdp.ConsumeIntegralInRange<int32_t>(0, static_cast<int32_t>(sizes[static_cast<std::size_t>(index)]) - length);
            std::memcpy(view + 8, &index, 4);
            std::memcpy(view + 12, &start, 4);
          } else {
            std::memset(view + 4 + length, 0, static_cast<std::size_t>(12 - length));
          }
        }
      }
      for (int k = 0; k < data_buffers; ++k) {
        priv.buffers.push_back(host.fenced_block(priv, static_cast<std::size_t>(sizes[static_cast<std::size_t>(k)])));
      }
      auto* size_buffer = static_cast<int64_t*>(host.block(priv, sizes.size() * 8));
      if (!sizes.empty()) std::memcpy(size_buffer, sizes.data(), sizes.size() * 8);
      priv.buffers.push_back(size_buffer);
      break;
    }
    case Shape::List32:
    case Shape::List64: {
      int64_t child_end = 0;
      if (rows.honest) offset_buffers(host, priv, rows, type.shape == Shape::List32 ? 4 : 8, &child_end);
      else priv.buffers.push_back(token_buffer(host, priv));
      ArrowArray* child = host.new_array_box();
      build_array(host, type.children.at(0), child, depth + 1, child_end);
      priv.children.push_back(child);
      break;
    }
    case Shape::FixedList:
    case Shape::Struct: {
      const int64_t per_row = type.shape == Shape::FixedList ? type.width : 1;
      for (const TypeNode& child_type : type.children) {
        ArrowArray* child = host.new_array_box();
        build_array(host, child_type, child, depth + 1, end * per_row);
        priv.children.push_back(child);
      }
      break;
    }
    case Shape::Dictionary: {
      values(type.width);
      priv.dictionary = host.new_array_box();
      build_array(host, type.dictionary.at(0), priv.dictionary, depth + 1);
      break;
    }
  }

  // Record-level lies, one at a time.
  ArrowArray* dictionary = priv.dictionary;
  priv.child_pointers = priv.children;
  // A string view array's buffer count follows its data (the last buffer gives the sizes of the
  // others), so a buffer more or less would make the host misstate those sizes, not the count.
  const bool count_is_data = type.shape == Shape::View;
  if (rarely(fdp, 6)) {
    switch (fdp.ConsumeIntegralInRange(0, 8)) {
      case 0:
        if (!count_is_data) priv.buffers.push_back(token_buffer(host, priv));  // a buffer too many
        break;
      case 1:
        if (!priv.buffers.empty() && !count_is_data) priv.buffers.pop_back();  // a buffer too few
        break;
      case 2:
        if (!priv.buffers.empty()) priv.buffers[fdp.ConsumeIntegralInRange<std::size_t>(0, priv.buffers.size() - 1)] = nullptr;
        break;
      case 3: null_count = fdp.ConsumeBool() ? -1 : fdp.ConsumeIntegral<int64_t>(); break;
      case 4: priv.child_pointers.push_back(nullptr); break;
      case 5:
        if (!priv.child_pointers.empty()) priv.child_pointers.pop_back();  // still owned, released with us
        break;
      case 6: dictionary = nullptr; break;  // still owned, released with us
      case 7:
        if (depth < 3 && priv.dictionary == nullptr) {
          priv.dictionary = host.new_array_box();
          build_array(host, leaf(kCommonLeaves[0]), priv.dictionary, depth + 1);
          dictionary = priv.dictionary;
        }
        break;
      default:
        if (depth < 3) {
          ArrowArray* child = host.new_array_box();
          build_array(host, leaf(kCommonLeaves[fdp.ConsumeIntegralInRange<std::size_t>(0, 5)]), child, depth + 1);
          priv.children.push_back(child);
          priv.child_pointers.push_back(child);
        }
    }
  }
  ArrowArray a{};
  a.length = rows.length;
  a.offset = rows.offset;
  a.null_count = null_count;
  a.n_buffers = static_cast<int64_t>(priv.buffers.size());
  a.buffers = priv.buffers.empty() || rarely(fdp, 64) ? nullptr : priv.buffers.data();
  hand_over(fdp, a, priv, dictionary, release_host_array, out);
}

// ---------------------------------------------------------------------------------------------
// Series and the input list.

struct SeriesBuild {
  // Chunks the record does not reach (a null array pointer or list): the host releases them.
  std::vector<ArrowArray*> unreachable;
};

void build_series(Host& host, const TypeNode& type, ExportedSeries* out, SeriesBuild& build) {
  Fdp& fdp = host.fdp();
  SeriesPrivate& priv = host.series_private();
  priv.host = &host;
  priv.node = host.node("series");
  priv.schema = host.new_schema_box();
  build_schema(host, type, fuzz_name(fdp), priv.schema, 0);
  const std::size_t chunks = fdp.ConsumeIntegralInRange<std::size_t>(0, fdp.ConsumeBool() ? 1 : 4);
  priv.arrays = std::make_unique<ArrowArray*[]>(chunks);
  for (std::size_t i = 0; i < chunks; ++i) {
    priv.arrays[i] = host.new_array_box();
    build_array(host, type, priv.arrays[i], 0);
  }
  ExportedSeries s{};
  s.schema = priv.schema;
  s.arrays = chunks == 0 ? nullptr : priv.arrays.get();
  s.array_count = chunks;
  s.release = release_host_series;
  s.private_data = &priv;
  if (rarely(fdp, 12)) {
    switch (fdp.ConsumeIntegralInRange(0, 3)) {
      case 0: s.schema = nullptr; break;
      case 1:
        if (chunks > 0) {
          for (std::size_t i = 0; i < chunks; ++i) build.unreachable.push_back(priv.arrays[i]);
          s.arrays = nullptr;
        }
        break;
      case 2:
        if (chunks > 0) {
          const std::size_t i = fdp.ConsumeIntegralInRange<std::size_t>(0, chunks - 1);
          build.unreachable.push_back(priv.arrays[i]);
          priv.arrays[i] = nullptr;
        }
        break;
      default:
        // Already released by the host: its chunks moved out and released, then the wrapping.
        for (std::size_t i = 0; i < chunks; ++i) {
          if (priv.arrays[i]->release != nullptr) priv.arrays[i]->release(priv.arrays[i]);
        }
        s.release(&s);
    }
  }
  *out = s;
}

// A record for a result slot to hold before the call: a schema and no chunks.
void held_series(Host& host, ExportedSeries* out) {
  SeriesPrivate& priv = host.series_private();
  priv.host = &host;
  priv.node = host.node("series");
  priv.schema = host.new_schema_box();
  build_schema(host, leaf(kCommonLeaves[0]), "held", priv.schema, 0);
  *out = ExportedSeries{priv.schema, nullptr, 0, release_host_series, &priv};
}

// ---------------------------------------------------------------------------------------------
// Keyword pickles (protocol 5, as the host writes them).

using Pickle = kestrel::test::PickleWriter;

enum class Kind { Uint, OptUint, Float, OptFloat, Bool, Text, Params, Floats, Ints };
constexpr int kKinds = 9;

// The kind a keyword usually takes, by its name; a name not listed here gets a kind the input
// chooses, which the fuzzer learns to match from the coverage a decoded record opens up.
Kind keyword_kind(Fdp& fdp, std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, Kind>, 17> kHints{{
      {"window", Kind::Uint}, {"min_periods", Kind::OptUint}, {"params", Kind::Params},
      {"delay_open", Kind::Bool}, {"zscore", Kind::Bool}, {"long_signal", Kind::Float},
      {"short_signal", Kind::Float}, {"close_signal", Kind::Float}, {"init_cash", Kind::Uint},
      {"multiplier", Kind::Float}, {"leverage", Kind::Float}, {"slippage", Kind::Float}, {"c_rate", Kind::Float},
      {"blowup", Kind::Bool}, {"commission_type", Kind::Text}, {"signal_type", Kind::Text},
      {"open_price_method", Kind::Text},
  }};
  for (const auto& [hinted, kind] : kHints) {
    if (hinted == name) return kind;
  }
  return static_cast<Kind>(fdp.ConsumeIntegralInRange(0, kKinds - 1));
}

void fuzz_uint(Fdp& fdp, Pickle& p) {
  static constexpr std::array<__int128, 12> kTable{
      0, 1, 2, 3, 5, 10, 20, 64, __int128{1} << 32, (__int128{1} << 63) - 1, __int128{1} << 63, (__int128{1} << 64) - 1};
  if (fdp.ConsumeBool()) p.integer(kTable[fdp.ConsumeIntegralInRange<std::size_t>(0, kTable.size() - 1)]);
  else p.integer(fdp.ConsumeIntegralInRange<int64_t>(0, 400));
}

void fuzz_float(Fdp& fdp, Pickle& p) {
  static constexpr std::array<double, 11> kTable{
      0.0, 1.0, -1.0, 0.5, 2.0, 1e300, -0.0, 1e-300, std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
  switch (fdp.ConsumeIntegralInRange(0, 3)) {
    case 0: p.integer(fdp.ConsumeIntegralInRange<int64_t>(-3, 100)); break;  // an int where a float goes
    case 1: p.real(fdp.ConsumeFloatingPoint<double>()); break;
    default: p.real(kTable[fdp.ConsumeIntegralInRange<std::size_t>(0, kTable.size() - 1)]);
  }
}

void fuzz_value(Fdp& fdp, Pickle& p, Kind kind) {
  if (rarely(fdp, 14)) {  // a value of the wrong kind
    switch (fdp.ConsumeIntegralInRange(0, 5)) {
      case 0: p.none(); break;
      case 1: p.text("3"); break;
      case 2: p.real(2.5); break;
      case 3: p.integer(-fdp.ConsumeIntegralInRange<int64_t>(1, 5)); break;
      case 4: p.boolean(true); break;
      default: p.mark(); p.integer(1); p.tuple();
    }
    return;
  }
  switch (kind) {
    case Kind::OptUint:
      if (fdp.ConsumeBool()) p.none();
      else fuzz_uint(fdp, p);
      break;
    case Kind::Uint: fuzz_uint(fdp, p); break;
    case Kind::OptFloat:
      if (fdp.ConsumeBool()) p.none();
      else fuzz_float(fdp, p);
      break;
    case Kind::Float: fuzz_float(fdp, p); break;
    case Kind::Bool: p.boolean(fdp.ConsumeBool()); break;
    case Kind::Text: {
      static constexpr std::array<const char*, 10> kNames{"pct", "percent", "fix", "Fixed", "absolute", "bps",
                                                          "average", "first", "last", ""};
      p.text(kNames[fdp.ConsumeIntegralInRange<std::size_t>(0, kNames.size() - 1)]);
      break;
    }
    case Kind::Params: {  // (window, width, width[, optional widths]): every strategy's shape
      p.mark();
      fuzz_uint(fdp, p);
      fuzz_float(fdp, p);
      fuzz_float(fdp, p);
      for (int k = fdp.ConsumeIntegralInRange(0, 3); k > 0; --k) {
        if (fdp.ConsumeBool()) p.none();
        else fuzz_float(fdp, p);
      }
      p.tuple();
      break;
    }
    case Kind::Floats:
    case Kind::Ints: {
      p.mark();
      for (int k = fdp.ConsumeIntegralInRange(0, 5); k > 0; --k) {
        if (kind == Kind::Floats) fuzz_float(fdp, p);
        else fuzz_uint(fdp, p);
      }
      p.tuple();
      break;
    }
  }
}

// One row of the table of expressions, with its exports.
struct Expression {
  std::string_view name;
  std::string_view family;
  std::string_view output;
  std::string_view keywords;
  EvaluationExport evaluate;
  FieldExport field;
};

#define KESTREL_FUZZ_EXPRESSION_(name, family, output, keywords) \
  Expression{#name, #family, #output, keywords, _polars_plugin_##name, _polars_plugin_field_##name},
constexpr Expression kExpressions[] = {KESTREL_EXPRESSIONS(KESTREL_FUZZ_EXPRESSION_)};
#undef KESTREL_FUZZ_EXPRESSION_

// The result's format, or null where it follows an input (if_then's chosen branch).
const char* result_format(const Expression& e) {
  if (e.output == "float64") return "g";
  if (e.output == "int32") return "i";
  if (e.output == "trade_struct" || e.output == "round_trip_struct" || e.output == "profit_struct") return "+s";
  if (e.output == "same_as_then") return nullptr;
  finding("an output the fuzz target does not know: " + std::string(e.output));
}

// Whether a call with one input returns a column of its rows.
bool keeps_rows(const Expression& e) {
  return e.family == "rolling" || e.family == "strategies" || e.family == "boolean_patterns";
}

// The keyword bytes: mostly a well-formed dict (some keys missing, one extra, values of the
// wrong kind), sometimes raw bytes.
std::vector<uint8_t> fuzz_keywords(Fdp& fdp, const Expression& e) {
  if (rarely(fdp, 10)) return fdp.ConsumeBytes<uint8_t>(fdp.ConsumeIntegralInRange<std::size_t>(0, 40));
  Pickle p;
  kestrel::expression_table::for_each_keyword(e.keywords, [&](std::string_view name) {
    if (rarely(fdp, 24)) return;
    p.key(name);
    fuzz_value(fdp, p, keyword_kind(fdp, name));
  });
  if (rarely(fdp, 24)) {
    p.key("unknown").integer(1);
  }
  return p.finish();
}

// ---------------------------------------------------------------------------------------------
// Reading a result as the host would: every buffer at every row it claims.

volatile uint64_t g_sink;

void read_bytes(const void* data, int64_t offset, int64_t count, int64_t width) {
  if (count == 0) return;
  if (data == nullptr) finding("result buffer missing");
  const auto* p = static_cast<const uint8_t*>(data) + offset * width;
  uint64_t sum = 0;
  for (int64_t i = 0; i < count * width; ++i) sum += p[i];
  g_sink = g_sink + sum;
}

void read_result(const ArrowSchema& schema, const ArrowArray& array) {
  const std::string_view format = schema.format != nullptr ? schema.format : "";
  if (array.release == nullptr || array.length < 0 || array.offset < 0) finding("result array header");
  const int64_t n = array.length, off = array.offset;
  auto buffers = [&](int64_t expected) {
    if (array.n_buffers != expected || (expected > 0 && array.buffers == nullptr)) finding("result buffer count");
  };
  auto validity = [&] {
    const void* bits = array.buffers[0];
    const int64_t nulls = bits == nullptr ? 0 : count_nulls(bits, off, n);
    if (array.null_count >= 0 && array.null_count != nulls) finding("result null count");
  };
  if (format == "g" || format == "l" || format == "tsn:" || format == "i" || format == "f") {
    buffers(2);
    validity();
    read_bytes(array.buffers[1], off, n, format == "i" || format == "f" ? 4 : 8);
  } else if (format == "b") {
    buffers(2);
    validity();
    if (n > 0) read_bytes(array.buffers[1], off >> 3, ((off + n + 7) >> 3) - (off >> 3), 1);
  } else if (format == "vu") {
    if (array.n_buffers < 3 || array.buffers == nullptr) finding("result view buffers");
    validity();
    const auto data_buffers = array.n_buffers - 3;
    const auto* sizes = static_cast<const int64_t*>(array.buffers[array.n_buffers - 1]);
    read_bytes(sizes, 0, data_buffers, 8);
    for (int64_t i = 0; i < n; ++i) {
      const auto* view = static_cast<const uint8_t*>(array.buffers[1]) + 16 * (off + i);
      int32_t length, index, start;
      std::memcpy(&length, view, 4);
      if (length <= 12) continue;
      std::memcpy(&index, view + 8, 4);
      std::memcpy(&start, view + 12, 4);
      if (index < 0 || index >= data_buffers || start < 0 || start + int64_t{length} > sizes[index]) {
        finding("result view outside its data buffer");
      }
      read_bytes(array.buffers[2 + index], start, length, 1);
    }
  } else if (format == "+s") {
    buffers(1);
    validity();
    if (array.n_children != schema.n_children || (array.n_children > 0 && array.children == nullptr)) {
      finding("result struct children");
    }
    for (int64_t k = 0; k < array.n_children; ++k) {
      if (array.children[k] == nullptr || schema.children == nullptr || schema.children[k] == nullptr) {
        finding("result struct child missing");
      }
      const ArrowArray& child = *array.children[k];
      if (child.length < off + n) finding("result struct child shorter than the struct");
      read_result(*schema.children[k], child);
    }
  } else {
    finding("result of an unexpected format: " + std::string(format));
  }
}

// `expected` null: any format (a result that is one of the inputs).
void check_result_schema(const ArrowSchema& schema, const char* expected) {
  if (schema.release == nullptr || schema.format == nullptr ||
      (expected != nullptr && std::strcmp(schema.format, expected) != 0)) {
    finding(std::string("result field is not ") + (expected != nullptr ? expected : "a field"));
  }
}

// Takes the result as the host does: every chunk moved out, the record released, then each chunk
// read and released.
void take_result(ExportedSeries& result, const Expression& e, int64_t expected_rows) {
  if (result.schema == nullptr || (result.array_count > 0 && result.arrays == nullptr)) finding("result record");
  const char* format = result_format(e);
  check_result_schema(*result.schema, format);
  std::vector<ArrowArray> chunks;
  int64_t rows = 0;
  for (uint64_t i = 0; i < result.array_count; ++i) {
    chunks.push_back(*result.arrays[i]);
    result.arrays[i]->release = nullptr;
  }
  for (const ArrowArray& chunk : chunks) {
    if (format != nullptr) read_result(*result.schema, chunk);  // an input handed back was read as one
    rows += chunk.length;
  }
  result.release(&result);
  if (result.release != nullptr) finding("result release left the record unreleased");
  for (ArrowArray& chunk : chunks) {
    chunk.release(&chunk);
    if (chunk.release != nullptr) finding("result chunk release left it unreleased");
  }
  if (expected_rows >= 0 && rows != expected_rows) finding("result length differs from the input's");
}

// The length of an input whose every chunk was honest (-1 otherwise).
int64_t honest_rows(const ExportedSeries& series) {
  if (series.release == nullptr || series.arrays == nullptr) return -1;
  int64_t rows = 0;
  for (uint64_t i = 0; i < series.array_count; ++i) {
    const ArrowArray* a = series.arrays[i];
    if (a == nullptr || a->release == nullptr || a->length < 0 || __builtin_add_overflow(rows, a->length, &rows)) return -1;
  }
  return rows;
}

// The call's outcome: a new record in the slot and no message, or the slot as it was and a
// message.
bool succeeded(std::string_view what, bool slot_changed) {
  const std::string message = _polars_plugin_get_last_error_message();
  if (slot_changed && !message.empty()) finding(std::string(what) + ": a result and an error message together");
  if (!slot_changed && message.empty()) finding(std::string(what) + ": no result and no error message");
  return slot_changed;
}

void run_field(Host& host, const Expression& e, const std::vector<TypeNode>& types) {
  Fdp& fdp = host.fdp();
  std::vector<ArrowSchema> fields(types.size());
  for (std::size_t i = 0; i < types.size(); ++i) build_schema(host, types[i], fuzz_name(fdp), &fields[i], 0);
  std::vector<int> before;
  for (std::size_t n = 0; n < host.node_count(); ++n) before.push_back(host.releases(n));

  ArrowSchema slot{};
  if (fdp.ConsumeBool()) build_schema(host, leaf(kCommonLeaves[1]), "held", &slot, 0);
  const ArrowSchema held = slot;

  kestrel::set_last_error("");
  const ArrowSchema* list = fields.empty() && fdp.ConsumeBool() ? nullptr : fields.data();
  e.field(list, fields.size(), &slot);
  // The fields are only borrowed: none of them may have been released.
  for (std::size_t n = 0; n < before.size(); ++n) {
    if (host.releases(n) != before[n]) finding("field export of " + std::string(e.name) + " released an input field");
  }
  const bool changed = std::memcmp(&slot, &held, sizeof slot) != 0;
  if (succeeded(e.name, changed)) {
    check_result_schema(slot, result_format(e));
    slot.release(&slot);
  } else if (slot.release != nullptr) {
    slot.release(&slot);
  }
  for (ArrowSchema& field : fields) {
    if (field.release != nullptr) field.release(&field);
  }
}

void run_evaluation(Host& host, const Expression& e, const std::vector<TypeNode>& types) {
  Fdp& fdp = host.fdp();
  std::vector<ExportedSeries> inputs(types.size());
  SeriesBuild build;
  for (std::size_t i = 0; i < types.size(); ++i) build_series(host, types[i], &inputs[i], build);
  // One input: the result has its rows.
  const int64_t expected_rows = keeps_rows(e) && inputs.size() == 1 ? honest_rows(inputs[0]) : -1;

  std::vector<uint8_t> keywords = fuzz_keywords(fdp, e);
  const uint8_t* keyword_data = keywords.data();
  std::size_t keyword_len = keywords.size();
  if (keywords.empty() && fdp.ConsumeBool()) keyword_data = nullptr;

  // The slot is empty, or holds a record (without chunks, so that its release frees it all).
  ExportedSeries slot{};
  if (fdp.ConsumeBool()) held_series(host, &slot);
  const ExportedSeries held = slot;

  kestrel::set_last_error("");
  ExportedSeries* list = inputs.data();
  if (inputs.empty() && fdp.ConsumeBool()) list = nullptr;
  e.evaluate(list, inputs.size(), keyword_data, keyword_len, &slot);

  const bool changed = std::memcmp(&slot, &held, sizeof slot) != 0;
  if (succeeded(e.name, changed)) {
    if (slot.release == nullptr || slot.release == release_host_series) finding("result slot holds no new record");
    take_result(slot, e, expected_rows);
    if (held.release != nullptr && host.releases(static_cast<SeriesPrivate*>(held.private_data)->node) != 1) {
      finding("the record the slot held was not released");
    }
  } else if (slot.release != nullptr) {
    slot.release(&slot);  // untouched: still the host's
  }
  for (ArrowArray* chunk : build.unreachable) {
    if (chunk->release != nullptr) chunk->release(chunk);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As the host does on loading: this arms the fault reporter, which then stays quiet.
  _polars_plugin_get_version();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Fdp fdp(data, size);
  const Expression& e = kExpressions[fdp.ConsumeIntegralInRange<std::size_t>(0, std::size(kExpressions) - 1)];
  static constexpr std::array<std::size_t, 8> kInputCounts{1, 5, 3, 4, 2, 1, 0, 6};
  const std::size_t count = kInputCounts[fdp.ConsumeIntegralInRange<std::size_t>(0, kInputCounts.size() - 1)];
  std::vector<TypeNode> types;
  for (std::size_t i = 0; i < count; ++i) types.push_back(fuzz_type(fdp, 0));

  Host host(fdp);
  if (fdp.ConsumeBool()) run_field(host, e, types);
  run_evaluation(host, e, types);
  host.check_every_record_released_once();
  return 0;
}
