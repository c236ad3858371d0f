#include "src/pickle.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace kestrel::pickle {

ReadError::ReadError(std::size_t offset, const std::string& description)
    : Error("eval error at offset " + std::to_string(offset) + ": " + description),
      offset_(offset),
      description_(description) {}

namespace {

enum Op : std::uint8_t {
  kMark = '(',
  kStop = '.',
  kPop = '0',
  kPopMark = '1',
  kDup = '2',
  kFloat = 'F',
  kInt = 'I',
  kBinInt = 'J',
  kBinInt1 = 'K',
  kLong = 'L',
  kBinInt2 = 'M',
  kNone = 'N',
  kReduce = 'R',
  kString = 'S',
  kBinString = 'T',
  kShortBinString = 'U',
  kUnicode = 'V',
  kBinUnicode = 'X',
  kAppend = 'a',
  kBuild = 'b',
  kGlobal = 'c',
  kDict = 'd',
  kEmptyDict = '}',
  kAppends = 'e',
  kGet = 'g',
  kBinGet = 'h',
  kInst = 'i',
  kLongBinGet = 'j',
  kList = 'l',
  kEmptyList = ']',
  kObj = 'o',
  kPut = 'p',
  kBinPut = 'q',
  kLongBinPut = 'r',
  kSetItem = 's',
  kTuple = 't',
  kEmptyTuple = ')',
  kSetItems = 'u',
  kBinFloat = 'G',
  kBinBytes = 'B',
  kShortBinBytes = 'C',
  kProto = 0x80,
  kNewObj = 0x81,
  kTuple1 = 0x85,
  kTuple2 = 0x86,
  kTuple3 = 0x87,
  kNewTrue = 0x88,
  kNewFalse = 0x89,
  kLong1 = 0x8a,
  kLong4 = 0x8b,
  kShortBinUnicode = 0x8c,
  kBinUnicode8 = 0x8d,
  kBinBytes8 = 0x8e,
  kEmptySet = 0x8f,
  kAddItems = 0x90,
  kFrozenSet = 0x91,
  kNewObjEx = 0x92,
  kStackGlobal = 0x93,
  kMemoize = 0x94,
  kFrame = 0x95,
  kByteArray8 = 0x96,
};

constexpr int kHighestProtocol = 5;
constexpr std::size_t kMaxGlobalName = 64;

bool is_container(Kind kind) {
  return kind == Kind::List || kind == Kind::Tuple || kind == Kind::Set ||
         kind == Kind::FrozenSet || kind == Kind::Dict;
}

std::string_view trim_space(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// A decimal literal as INT/LONG/PUT/GET carry it.
struct ParsedInt {
  bool ok = false;
  bool big = false;  // valid, but outside int64
  std::int64_t value = 0;
};

ParsedInt parse_decimal(std::string_view s) {
  s = trim_space(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {};
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  std::uint64_t magnitude = 0;
  bool big = false;
  for (const char c : s) {
    if (c < '0' || c > '9') return {};
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (!big && magnitude > (limit - digit) / 10) big = true;
    if (!big) magnitude = magnitude * 10 + digit;
  }
  ParsedInt out;
  out.ok = true;
  out.big = big;
  if (!big) {
    out.value =
        negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  }
  return out;
}

// FLOAT argument as CPython's unpickler takes it: an optional sign, then a decimal or inf/nan,
// nothing around it. Overflow is an error there; underflow rounds to zero.
std::optional<double> parse_float(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone; tell overflow from underflow by the leading digit's
    // decimal exponent.
    long exponent = 0;
    const std::size_t e = s.find_first_of("eE");
    if (e != std::string_view::npos) {
      const std::string_view digits = s.substr(e + 1);
      const char* first = digits.data();
      if (!digits.empty() && digits[0] == '+') ++first;
      std::from_chars(first, digits.data() + digits.size(), exponent);
    }
    const std::string_view mantissa = s.substr(0, e);
    const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
    const std::size_t lead = mantissa.find_first_of("123456789");
    if (lead != std::string_view::npos) {
      const long lead_exponent =
          lead < point ? static_cast<long>(point - lead) - 1 : -static_cast<long>(lead - point);
      if (lead_exponent + exponent >= 0) return std::nullopt;
    }
    value = 0.0;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (s.size() - i - 1 < extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cont = static_cast<std::uint8_t>(s[i + k]);
      if ((cont & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cont & 0x3F);
    }
    // Overlong forms and surrogates (Python writes lone ones with surrogatepass) are not UTF-8.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Protocol 0 UNICODE argument: bytes are Latin-1 code points, and \uXXXX / \UXXXXXXXX escapes
// count only after an odd run of backslashes (the raw-unicode-escape codec).
bool decode_raw_unicode_escape(std::string_view in, std::string& out) {
  std::size_t i = 0;
  while (i < in.size()) {
    if (in[i] != '\\') {
      append_utf8(out, static_cast<std::uint8_t>(in[i]));
      ++i;
      continue;
    }
    const std::size_t run_start = i;
    while (i < in.size() && in[i] == '\\') ++i;
    const std::size_t run = i - run_start;
    if (run % 2 == 0 || i == in.size() || (in[i] != 'u' && in[i] != 'U')) {
      out.append(run, '\\');
      continue;
    }
    out.append(run - 1, '\\');
    const std::size_t digits = in[i] == 'u' ? 4 : 8;
    ++i;
    if (in.size() - i < digits) return false;
    std::uint32_t cp = 0;
    for (std::size_t k = 0; k < digits; ++k) {
      const int d = hex_digit(in[i + k]);
      if (d < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(d);
    }
    i += digits;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    append_utf8(out, cp);
  }
  return true;
}

// Protocol 0 STRING argument (a quoted Python 2 repr), decoded like codecs.escape_decode.
bool decode_string_escape(std::string_view in, std::string& out) {
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == in.size()) return false;
    c = in[i];
    switch (c) {
      case '\n': break;
      case '\\':
      case '\'':
      case '"': out += c; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case 'x': {
        if (in.size() - i <= 2) return false;
        const int hi = hex_digit(in[i + 1]);
        const int lo = hex_digit(in[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        break;
      }
      default:
        if (c >= '0' && c <= '7') {
          int v = c - '0';
          for (int k = 0; k < 2 && i + 1 < in.size() && in[i + 1] >= '0' && in[i + 1] <= '7'; ++k) {
            v = v * 8 + (in[++i] - '0');
          }
          out += static_cast<char>(v & 0xFF);
        } else {
          out += '\\';
          out += c;
        }
    }
  }
  return true;
}

// Module attributes whose calls, in the shapes Python's pickler writes for plain values at
// older protocols, read as those values.
enum class Builtin : std::uint8_t { None, Set, FrozenSet, Bytes, ByteArray, Encode };

Builtin builtin_named(std::string_view module, std::string_view name) {
  if (module == "_codecs") return name == "encode" ? Builtin::Encode : Builtin::None;
  // Protocols 0-2 write Python 2's module name.
  if (module != "builtins" && module != "__builtin__") return Builtin::None;
  if (name == "set") return Builtin::Set;
  if (name == "frozenset") return Builtin::FrozenSet;
  if (name == "bytes") return Builtin::Bytes;
  if (name == "bytearray") return Builtin::ByteArray;
  return Builtin::None;
}

using doc::Handle;
using doc::Node;
using doc::Run;

// Handles at or above 2^31 are values in themselves: None, the booleans, and integers in
// [-2^29, 2^29) in the low 30 bits below the top two.
constexpr Handle kNoneHandle = 0x80000000u;
constexpr Handle kFalseHandle = 0x80000001u;
constexpr Handle kTrueHandle = 0x80000002u;
constexpr Handle kNoEntry = 0x80000003u;  // an unused memo slot; never a value
constexpr Handle kIntTag = 0xC0000000u;
constexpr std::int64_t kSmallIntLimit = std::int64_t{1} << 29;
constexpr std::uint32_t kMaxNodes = 0x7FFFFFFFu;

bool is_immediate(Handle h) { return h >= kNoneHandle; }

std::int64_t immediate_int(Handle h) {
  const auto low = static_cast<std::int64_t>(h & 0x3FFFFFFFu);
  return low >= kSmallIntLimit ? low - 2 * kSmallIntLimit : low;
}

enum NodeFlag : std::uint8_t {
  kHasGlobal = 1,
  kHasBigInt = 2,
  kRuns = 4,  // items live in a list of runs; otherwise in one run at `data`
  kOpen = 8,
  kChecked = 16,
};

bool is_text(Kind kind) { return kind == Kind::Str || kind == Kind::Bytes || kind == Kind::Global; }

}  // namespace

// Builds a Document: a stack machine over handles, mutable while the stream is read, since
// later opcodes append to containers that the memo may already share.
class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len, Document& out)
      : data_(data), len_(len), doc_(out), nodes_(out.nodes_), items_(out.items_), runs_(out.runs_) {
    budget_ = len > (std::numeric_limits<std::size_t>::max() - kBudgetFloor) / kBudgetPerByte
                  ? std::numeric_limits<std::size_t>::max()
                  : len * kBudgetPerByte + kBudgetFloor;
    runs_.emplace_back();  // run 0 is never linked to, so 0 can end a run list
  }

  void run() {
    for (;;) {
      op_ = pos_;
      const std::uint8_t code = *take(1);
      if (code == kStop) {
        const Handle root = pop();
        if (pos_ != len_) throw ReadError(pos_, "trailing bytes found");
        // What only reading needed goes before the tree is walked.
        std::vector<Handle>().swap(stack_);
        memo_dense_ = doc::Chunked<Handle>();
        std::map<std::uint64_t, Handle>().swap(memo_sparse_);
        check_tree(root);
        doc_.root_ = root;
        return;
      }
      step(code);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& description) const {
    throw ReadError(op_, description);
  }

  // What the reader holds, as the chunked stores and the stack count it.
  std::size_t used() const {
    return nodes_.size() * sizeof(Node) + items_.size() * sizeof(Handle) +
           runs_.size() * sizeof(Run) + stack_.capacity() * sizeof(Handle) +
           memo_dense_.size() * sizeof(Handle) + memo_sparse_.size() * 64 + owned_bytes_;
  }

  void check_budget() const {
    if (used() > budget_) {
      fail("the pickle needs more than " + std::to_string(budget_) +
           " bytes of memory to read (" + std::to_string(kBudgetPerByte) +
           " per byte of the stream, plus " + std::to_string(kBudgetFloor >> 20) + " MiB)");
    }
  }

  const std::uint8_t* take(std::size_t n) {
    if (n > len_ - pos_) fail("unexpected end of data");
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }

  std::uint64_t little_endian(std::size_t n) {
    const std::uint8_t* p = take(n);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
  }

  std::string_view bytes(std::uint64_t n) {
    if (n > len_ - pos_) fail("unexpected end of data");
    return {reinterpret_cast<const char*>(take(static_cast<std::size_t>(n))),
            static_cast<std::size_t>(n)};
  }

  // A newline-terminated argument, without the newline.
  std::string_view line() {
    if (pos_ >= len_) fail("unexpected end of data");
    const void* nl = std::memchr(data_ + pos_, '\n', len_ - pos_);
    if (nl == nullptr) fail("unexpected end of data");
    const std::size_t n =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(nl) - (data_ + pos_));
    const std::string_view out = bytes(n);
    pos_ += 1;
    return out;
  }

  Node& node(Handle h) { return nodes_[h]; }
  Kind kind_of(Handle h) const {
    if (!is_immediate(h)) return nodes_[h].kind;
    if (h == kNoneHandle) return Kind::None;
    return h == kFalseHandle || h == kTrueHandle ? Kind::Bool : Kind::Int;
  }
  std::string_view text_of(Handle h) const {
    const Node& n = nodes_[h];
    return {reinterpret_cast<const char*>(n.data), n.count};
  }

  Handle make(Kind kind) {
    if (nodes_.size() >= kMaxNodes) fail("too many objects");
    nodes_.emplace_back().kind = kind;
    check_budget();
    return static_cast<Handle>(nodes_.size() - 1);
  }

  void push(Handle h) {
    const std::size_t capacity = stack_.capacity();
    stack_.push_back(h);
    if (stack_.capacity() != capacity) check_budget();
  }
  void push_new(Kind kind) { push(make(kind)); }

  void push_int(std::int64_t v) {
    if (v >= -kSmallIntLimit && v < kSmallIntLimit) {
      return push(kIntTag | (static_cast<Handle>(static_cast<std::uint64_t>(v)) & 0x3FFFFFFFu));
    }
    const Handle n = make(Kind::Int);
    node(n).data = static_cast<std::uint64_t>(v);
    push(n);
  }

  void push_bool(bool v) { push(v ? kTrueHandle : kFalseHandle); }

  void push_float(double v) {
    const Handle n = make(Kind::Float);
    node(n).data = std::bit_cast<std::uint64_t>(v);
    push(n);
  }

  // Text the stream holds verbatim is pointed at; other text is kept here.
  void push_view(Kind kind, std::string_view text) {
    if (text.size() > std::numeric_limits<std::uint32_t>::max()) fail("text too long");
    const Handle n = make(kind);
    node(n).count = static_cast<std::uint32_t>(text.size());
    node(n).data = reinterpret_cast<std::uintptr_t>(text.data());
    push(n);
  }

  void push_owned(Kind kind, std::string text) {
    owned_bytes_ += text.size() + sizeof(std::string);
    const std::string& kept = doc_.owned_text_.emplace_back(std::move(text));
    push_view(kind, kept);
  }

  void push_decimal(std::string_view literal) {
    const ParsedInt parsed = parse_decimal(literal);
    if (!parsed.ok) fail("invalid integer literal");
    if (parsed.big) {
      push_new(Kind::BigInt);
    } else {
      push_int(parsed.value);
    }
  }

  // LONG1/LONG4: little-endian two's complement.
  void push_long_bytes(std::string_view raw) {
    const std::size_t n = raw.size();
    if (n == 0) return push_int(0);
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(raw[i]); };
    const bool negative = (byte(n - 1) & 0x80) != 0;
    if (n > 8) {
      // Fits only if everything past the low 8 bytes is sign extension of bit 63.
      const std::uint8_t fill = negative ? 0xFF : 0x00;
      bool fits = (byte(7) & 0x80) == (fill & 0x80);
      for (std::size_t i = 8; fits && i < n; ++i) fits = byte(i) == fill;
      if (!fits) return push_new(Kind::BigInt);
    }
    std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(n, 8); ++i) {
      v &= ~(std::uint64_t{0xFF} << (8 * i));
      v |= std::uint64_t{byte(i)} << (8 * i);
    }
    push_int(static_cast<std::int64_t>(v));
  }

  void push_str(std::string_view raw) {
    if (!valid_utf8(raw)) fail("string is not valid UTF-8");
    push_view(Kind::Str, raw);
  }

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  // The top `n` stack entries must lie above the innermost MARK.
  void require(std::size_t n) const {
    if (stack_.size() < fence() + n) fail("stack underflow");
  }

  Handle pop() {
    require(1);
    const Handle h = stack_.back();
    stack_.pop_back();
    return h;
  }

  Handle top() const {
    require(1);
    return stack_.back();
  }

  // A value that is about to be shared (memo, DUP) gets a node of its own, so that BUILD on
  // one copy reaches all of them as it would in Python.
  Handle share_top() {
    require(1);
    Handle& slot = stack_.back();
    if (!is_immediate(slot)) return slot;
    const Handle value = slot;
    const Kind kind = kind_of(value);
    const Handle n = make(kind);
    if (kind == Kind::Bool) node(n).data = value == kTrueHandle ? 1 : 0;
    if (kind == Kind::Int) node(n).data = static_cast<std::uint64_t>(immediate_int(value));
    stack_.back() = n;
    return n;
  }

  // Pops the innermost MARK; the items above it stay on the stack from the returned index.
  std::size_t pop_mark() {
    if (marks_.empty()) fail("no MARK on the stack");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    return mark;
  }

  void append_items(const Handle* first, std::size_t n) {
    items_.append(first, n);
    check_budget();
  }

  // Appends items to a container: to its last run when that run ends the store, else as a
  // new run.
  void add_items(Handle target, const Handle* first, std::size_t n) {
    if (n == 0) return;
    Node& t = node(target);
    if (n > std::numeric_limits<std::uint32_t>::max() - t.count) fail("too many items");
    const std::uint64_t end = items_.size();
    if ((t.flags & kRuns) == 0) {
      if (t.count == 0) {
        t.data = end;
      } else if (t.data + t.count != end) {
        // A second run: the first moves to the run list.
        const auto first_run = static_cast<std::uint32_t>(runs_.size());
        runs_.push_back({t.data, t.count, 0});
        t.flags |= kRuns;
        t.data = std::uint64_t{first_run} | (std::uint64_t{first_run} << 32);
      }
    }
    if ((t.flags & kRuns) != 0) {
      const auto last = static_cast<std::uint32_t>(t.data >> 32);
      Run& run = runs_[last];
      if (run.offset + run.count == end && run.count <= std::numeric_limits<std::uint32_t>::max() - n) {
        run.count += static_cast<std::uint32_t>(n);
      } else {
        if (runs_.size() >= std::numeric_limits<std::uint32_t>::max()) fail("too many items");
        const auto added = static_cast<std::uint32_t>(runs_.size());
        runs_.push_back({end, static_cast<std::uint32_t>(n), 0});
        runs_[last].next = added;
        t.data = (t.data & 0xFFFFFFFFu) | (std::uint64_t{added} << 32);
      }
    }
    t.count += static_cast<std::uint32_t>(n);
    append_items(first, n);
  }

  // A new container holding stack_[from..]; the stack is cut back to `from`.
  void push_container(Kind kind, std::size_t from) {
    const std::size_t n = stack_.size() - from;
    if (kind == Kind::Dict && n % 2 != 0) fail("odd number of items for a dict");
    const Handle c = make(kind);
    add_items(c, stack_.data() + from, n);
    stack_.resize(from);
    push(c);
  }

  // APPEND(S)/SETITEM(S)/ADDITEMS of stack_[from..] into the container just below them. An
  // opaque object would take them through its own methods; its contents are never looked
  // at, so drop them.
  void extend_below(Kind expected, std::size_t from) {
    const std::size_t n = stack_.size() - from;
    if (expected == Kind::Dict && n % 2 != 0) fail("odd number of items for a dict");
    if (from <= fence()) fail("stack underflow");
    const Handle target = stack_[from - 1];
    const Kind kind = kind_of(target);
    if (kind != Kind::Global) {
      if (kind != expected) fail("cannot add items to this object");
      add_items(target, stack_.data() + from, n);
    }
    stack_.resize(from);
  }

  void push_global(std::string name, Builtin builtin = Builtin::None) {
    push_owned(Kind::Global, std::move(name));
    node(stack_.back()).aux = static_cast<std::uint16_t>(builtin);
  }

  // An object Python would build by a call. Unnamed: copying the callable's name on every call
  // would let a memo-shared long name cost quadratic time.
  void push_object() {
    push_view(Kind::Global, std::string_view());
  }

  // What the builtin calls copy out of their arguments. Python's pickler writes each argument
  // out for its one call, so a stream that makes them copy more than its own length names one
  // argument over and over through the memo: refused rather than grown quadratically.
  void charge(std::size_t n) {
    if (n > copy_budget_) fail("calls copy more data than the stream holds");
    copy_budget_ -= n;
  }

  // _codecs.encode(text, 'latin1') and bytearray(text, 'latin-1'): Bytes holding the text's
  // code points, which must all be below U+0100 as for Python's encoder.
  bool push_latin1(const Handle* argv, std::size_t argc) {
    if (argc != 2) return false;
    if (kind_of(argv[0]) != Kind::Str || kind_of(argv[1]) != Kind::Str) return false;
    const std::string_view encoding = text_of(argv[1]);
    if (encoding != "latin1" && encoding != "latin-1") return false;
    std::string out;
    const std::string_view in = text_of(argv[0]);  // valid UTF-8
    bool ok = true;
    for (std::size_t i = 0; ok && i < in.size(); ++i) {
      const auto c = static_cast<std::uint8_t>(in[i]);
      if (c < 0x80) {
        out += static_cast<char>(c);
      } else if ((c == 0xC2 || c == 0xC3) && i + 1 < in.size()) {
        const auto next = static_cast<std::uint8_t>(in[++i]);
        out += static_cast<char>(((c & 0x1F) << 6) | (next & 0x3F));
      } else {
        ok = false;
      }
    }
    // Counted even when it fails, so a long text refused over and over stays linear too.
    charge(out.size() + (ok ? 0 : 1));
    if (ok) push_owned(Kind::Bytes, std::move(out));
    return ok;
  }

  // The handles of a container's items, in order.
  std::vector<Handle> items_of(Handle h) {
    std::vector<Handle> out;
    Items it(View(&doc_, h));
    for (View v; it.next(v);) out.push_back(v.handle());
    return out;
  }

  // REDUCE of a builtin above with the arguments Python's pickler gives it: pushes the plain
  // value and returns true. Any other call is left to the caller.
  bool call_builtin(Builtin fn, Handle args) {
    if (fn == Builtin::None || kind_of(args) != Kind::Tuple) return false;
    const std::vector<Handle> argv = items_of(args);  // a tuple: a handful of handles
    const Kind first = argv.empty() ? Kind::None : kind_of(argv[0]);
    switch (fn) {
      case Builtin::Set:
      case Builtin::FrozenSet: {
        const Kind kind = fn == Builtin::Set ? Kind::Set : Kind::FrozenSet;
        if (argv.empty()) {
          push_new(kind);
          return true;
        }
        if (argv.size() != 1 || (first != Kind::List && first != Kind::Tuple)) return false;
        // A copy: items appended to the list later are not in the set.
        charge(node(argv[0]).count);
        const std::size_t from = stack_.size();
        Items it(View(&doc_, argv[0]));
        for (View v; it.next(v);) push(v.handle());
        push_container(kind, from);
        return true;
      }
      case Builtin::Bytes:
        if (!argv.empty()) return false;
        push_view(Kind::Bytes, std::string_view());
        return true;
      case Builtin::ByteArray:
        if (argv.empty()) {
          push_view(Kind::Bytes, std::string_view());
          return true;
        }
        // A bytearray reads as Bytes, so the bytes it copies are already its value.
        if (argv.size() == 1 && first == Kind::Bytes) {
          push(argv[0]);
          return true;
        }
        return push_latin1(argv.data(), argv.size());
      case Builtin::Encode: return push_latin1(argv.data(), argv.size());
      case Builtin::None: break;
    }
    return false;
  }

  // Keys a pickler writes count up from 0 and sit in a dense table; any other key is kept
  // apart, so a stream cannot make the table grow past the keys it really puts.
  void memo_put(std::uint64_t key) {
    const Handle value = share_top();
    bool added = true;
    if (!memo_sparse_.empty()) added = memo_sparse_.erase(key) == 0;
    if (key < memo_dense_.size() + 64) {
      if (key >= memo_dense_.size()) memo_dense_.resize(key + 1, kNoEntry);
      if (memo_dense_[key] != kNoEntry) added = false;
      memo_dense_[key] = value;
    } else {
      added = memo_sparse_.insert_or_assign(key, value).second;
    }
    if (added) ++memo_count_;
    check_budget();
  }

  void memo_get(std::uint64_t key) {
    if (key < memo_dense_.size() && memo_dense_[key] != kNoEntry) return push(memo_dense_[key]);
    const auto it = memo_sparse_.find(key);
    if (it == memo_sparse_.end()) fail("memo entry " + std::to_string(key) + " not found");
    push(it->second);
  }

  std::uint64_t memo_key(std::string_view literal) {
    const ParsedInt parsed = parse_decimal(literal);
    if (!parsed.ok || parsed.big || parsed.value < 0) fail("invalid memo key");
    return static_cast<std::uint64_t>(parsed.value);
  }

  void step(std::uint8_t code) {
    switch (code) {
      case kProto: {
        const std::uint8_t version = *take(1);
        if (version > kHighestProtocol) fail("unsupported protocol " + std::to_string(version));
        break;
      }
      case kFrame:
        // Frames only batch reads; a frame claiming more than what is left is corrupt.
        if (little_endian(8) > len_ - pos_) fail("frame runs past the end of data");
        break;
      case kMark:
        if (marks_.size() >= kMaxDepth) fail("too many nested marks");
        marks_.push_back(stack_.size());
        break;
      case kPop:
        // An empty frame above a mark means the mark itself is popped.
        if (!marks_.empty() && marks_.back() == stack_.size()) {
          marks_.pop_back();
        } else {
          pop();
        }
        break;
      case kPopMark: stack_.resize(pop_mark()); break;
      case kDup: push(share_top()); break;

      case kNone: push(kNoneHandle); break;
      case kNewTrue: push_bool(true); break;
      case kNewFalse: push_bool(false); break;
      case kInt: {
        const std::string_view literal = line();
        if (literal == "00" || literal == "01") {
          push_bool(literal == "01");
        } else {
          push_decimal(literal);
        }
        break;
      }
      case kLong: {
        std::string_view literal = line();
        if (!literal.empty() && literal.back() == 'L') literal.remove_suffix(1);
        push_decimal(literal);
        break;
      }
      case kBinInt: push_int(static_cast<std::int32_t>(little_endian(4))); break;
      case kBinInt1: push_int(static_cast<std::int64_t>(little_endian(1))); break;
      case kBinInt2: push_int(static_cast<std::int64_t>(little_endian(2))); break;
      case kLong1: push_long_bytes(bytes(little_endian(1))); break;
      case kLong4: {
        const auto n = static_cast<std::int32_t>(little_endian(4));
        if (n < 0) fail("negative length");
        push_long_bytes(bytes(static_cast<std::uint64_t>(n)));
        break;
      }
      case kFloat: {
        const std::optional<double> v = parse_float(line());
        if (!v) fail("invalid float literal");
        push_float(*v);
        break;
      }
      case kBinFloat: {
        const std::uint8_t* p = take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        push_float(std::bit_cast<double>(bits));
        break;
      }

      case kString: {
        std::string_view literal = line();
        if (literal.size() < 2 || literal.front() != literal.back() ||
            (literal.front() != '\'' && literal.front() != '"')) {
          fail("STRING argument is not quoted");
        }
        std::string out;
        if (!decode_string_escape(literal.substr(1, literal.size() - 2), out)) {
          fail("invalid escape in STRING argument");
        }
        push_owned(Kind::Bytes, std::move(out));
        break;
      }
      case kBinString: {
        const auto n = static_cast<std::int32_t>(little_endian(4));
        if (n < 0) fail("negative length");
        push_view(Kind::Bytes, bytes(static_cast<std::uint64_t>(n)));
        break;
      }
      case kShortBinString:
      case kShortBinBytes: push_view(Kind::Bytes, bytes(little_endian(1))); break;
      case kBinBytes: push_view(Kind::Bytes, bytes(little_endian(4))); break;
      case kBinBytes8:
      case kByteArray8: push_view(Kind::Bytes, bytes(little_endian(8))); break;
      case kUnicode: {
        std::string out;
        if (!decode_raw_unicode_escape(line(), out)) fail("invalid UNICODE argument");
        push_owned(Kind::Str, std::move(out));
        break;
      }
      case kShortBinUnicode: push_str(bytes(little_endian(1))); break;
      case kBinUnicode: push_str(bytes(little_endian(4))); break;
      case kBinUnicode8: push_str(bytes(little_endian(8))); break;

      case kEmptyList: push_new(Kind::List); break;
      case kEmptyTuple: push_new(Kind::Tuple); break;
      case kEmptyDict: push_new(Kind::Dict); break;
      case kEmptySet: push_new(Kind::Set); break;
      case kList: push_container(Kind::List, pop_mark()); break;
      case kTuple: push_container(Kind::Tuple, pop_mark()); break;
      case kDict: push_container(Kind::Dict, pop_mark()); break;
      case kFrozenSet: push_container(Kind::FrozenSet, pop_mark()); break;
      case kTuple1:
      case kTuple2:
      case kTuple3: {
        const std::size_t n = code - kTuple1 + 1;
        require(n);
        push_container(Kind::Tuple, stack_.size() - n);
        break;
      }
      case kAppend:
        require(1);
        extend_below(Kind::List, stack_.size() - 1);
        break;
      case kAppends: extend_below(Kind::List, pop_mark()); break;
      case kSetItem:
        require(2);
        extend_below(Kind::Dict, stack_.size() - 2);
        break;
      case kSetItems: extend_below(Kind::Dict, pop_mark()); break;
      case kAddItems: extend_below(Kind::Set, pop_mark()); break;

      case kPut: memo_put(memo_key(line())); break;
      case kBinPut: memo_put(little_endian(1)); break;
      case kLongBinPut: memo_put(little_endian(4)); break;
      case kMemoize: memo_put(memo_count_); break;
      case kGet: memo_get(memo_key(line())); break;
      case kBinGet: memo_get(little_endian(1)); break;
      case kLongBinGet: memo_get(little_endian(4)); break;

      case kGlobal: {
        const std::string_view module = line();
        const std::string_view name = line();
        push_global(std::string(module) + "." + std::string(name), builtin_named(module, name));
        break;
      }
      case kStackGlobal: {
        const Handle name = pop();
        const Handle module = pop();
        if (kind_of(name) != Kind::Str || kind_of(module) != Kind::Str) {
          fail("STACK_GLOBAL needs two strings");
        }
        const std::string_view n = text_of(name);
        const std::string_view m = text_of(module);
        // The strings may be memo entries named over and over; only short names are copied.
        const Builtin builtin = builtin_named(m, n);
        push_global(m.size() + n.size() <= kMaxGlobalName ? std::string(m) + "." + std::string(n)
                                                          : std::string(),
                    builtin);
        break;
      }
      case kInst: {
        const std::string_view module = line();
        const std::string_view name = line();
        stack_.resize(pop_mark());
        push_global(std::string(module) + "." + std::string(name));
        break;
      }
      case kObj: {
        const std::size_t from = pop_mark();
        if (from == stack_.size()) fail("OBJ without a class");
        stack_.resize(from);
        push_object();
        break;
      }
      case kReduce: {
        const Handle args = pop();
        const Handle callable = pop();
        const auto builtin = is_immediate(callable) || node(callable).kind != Kind::Global
                                 ? Builtin::None
                                 : static_cast<Builtin>(node(callable).aux);
        if (!call_builtin(builtin, args)) push_object();
        break;
      }
      case kNewObj: {
        pop();  // arguments
        pop();  // callable
        push_object();
        break;
      }
      case kNewObjEx: {
        pop();  // keyword arguments
        pop();  // arguments
        pop();  // callable
        push_object();
        break;
      }
      case kBuild: {
        pop();  // state
        // Whatever received the state is now an object only Python could build.
        const Handle target = top();
        if (is_immediate(target)) {
          stack_.pop_back();
          push_object();
          break;
        }
        Node& t = node(target);
        if (!is_text(t.kind)) {
          t.count = 0;
          t.data = 0;
        }
        t.kind = Kind::Global;
        t.flags = 0;
        t.aux = static_cast<std::uint16_t>(Builtin::None);
        break;
      }

      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        fail(std::string("unsupported opcode 0x") + kHex[code >> 4] + kHex[code & 0xF]);
      }
    }
  }

  // Walks the object graph under `root` once, each object however often it is referenced, so
  // work stays linear in the stream. A path back to an object still open is a cycle. The depth
  // limit counts what a reused subtree brings below the path that reaches it, so sharing
  // cannot nest deeper than it. Records on each container whether a Global or a BigInt lies
  // below it.
  void check_tree(Handle root) {
    const auto container = [&](Handle h) { return !is_immediate(h) && is_container(nodes_[h].kind); };
    if (!container(root)) return;
    struct Frame {
      Handle node;
      Items items;
      std::uint16_t below = 0;
      std::uint8_t flags = 0;
    };
    std::vector<Frame> path;
    const auto open = [&](Handle h) {
      nodes_[h].flags |= kOpen;
      path.push_back({h, Items(View(&doc_, h))});
    };
    open(root);
    while (!path.empty()) {
      Frame& frame = path.back();
      View child;
      if (frame.items.next(child)) {
        const Handle h = child.handle();
        if (is_immediate(h)) continue;
        Node& n = nodes_[h];
        if (!is_container(n.kind)) {
          if (n.kind == Kind::Global) frame.flags |= kHasGlobal;
          if (n.kind == Kind::BigInt) frame.flags |= kHasBigInt;
          continue;
        }
        if ((n.flags & kChecked) != 0) {
          if (path.size() + n.aux > kMaxDepth) throw StructureError("recursion limit exceeded");
          frame.below = std::max(frame.below, n.aux);
          frame.flags |= n.flags & (kHasGlobal | kHasBigInt);
          continue;
        }
        if ((n.flags & kOpen) != 0) throw StructureError("recursive structure found");
        if (path.size() >= kMaxDepth) throw StructureError("recursion limit exceeded");
        open(h);
        continue;
      }
      Node& done = nodes_[frame.node];
      done.aux = static_cast<std::uint16_t>(frame.below + 1);
      done.flags = static_cast<std::uint8_t>((done.flags & ~kOpen) | kChecked | frame.flags);
      const std::uint16_t height = done.aux;
      const std::uint8_t flags = frame.flags;
      path.pop_back();
      if (!path.empty()) {
        path.back().below = std::max(path.back().below, height);
        path.back().flags |= flags;
      }
    }
  }

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  std::size_t op_ = 0;  // offset of the opcode being run, for error reports
  Document& doc_;
  doc::Chunked<Node>& nodes_;
  doc::Chunked<Handle>& items_;
  doc::Chunked<Run>& runs_;
  std::vector<Handle> stack_;
  std::vector<std::size_t> marks_;  // stack heights at each open MARK
  doc::Chunked<Handle> memo_dense_;
  std::map<std::uint64_t, Handle> memo_sparse_;  // ordered: keys come from the input
  std::uint64_t memo_count_ = 0;
  std::size_t owned_bytes_ = 0;
  std::size_t budget_ = 0;
  std::size_t copy_budget_ = len_;
};

Document Document::read(const std::uint8_t* data, std::size_t len) {
  Document out;
  Reader(data, len, out).run();
  return out;
}

// ---- View / Items ----

const Node* View::node() const { return is_immediate(handle_) ? nullptr : &doc_->nodes_[handle_]; }

Kind View::kind() const {
  if (const Node* n = node()) return n->kind;
  if (handle_ == kNoneHandle) return Kind::None;
  return handle_ == kFalseHandle || handle_ == kTrueHandle ? Kind::Bool : Kind::Int;
}

bool View::boolean() const {
  if (const Node* n = node()) return n->kind == Kind::Bool && n->data != 0;
  return handle_ == kTrueHandle;
}

std::int64_t View::integer() const {
  if (const Node* n = node()) return n->kind == Kind::Int ? static_cast<std::int64_t>(n->data) : 0;
  return handle_ >= kIntTag ? immediate_int(handle_) : 0;
}

double View::real() const {
  const Node* n = node();
  return n != nullptr && n->kind == Kind::Float ? std::bit_cast<double>(n->data) : 0.0;
}

std::string_view View::text() const {
  const Node* n = node();
  if (n == nullptr || !is_text(n->kind) || n->count == 0) return {};
  return {reinterpret_cast<const char*>(n->data), n->count};
}

bool View::utf8() const {
  const Kind k = kind();
  return k == Kind::Str || (k == Kind::Bytes && valid_utf8(text()));
}

bool View::has_global() const {
  const Node* n = node();
  return n != nullptr && (n->kind == Kind::Global || (n->flags & kHasGlobal) != 0);
}

bool View::has_big_int() const {
  const Node* n = node();
  return n != nullptr && (n->kind == Kind::BigInt || (n->flags & kHasBigInt) != 0);
}

std::size_t View::size() const {
  const Node* n = node();
  if (n == nullptr || !is_container(n->kind)) return 0;
  return n->kind == Kind::Dict ? n->count / 2 : n->count;
}

Items::Items(View container) : doc_(container.doc_) {
  const Node* n = container.node();
  if (n == nullptr || !is_container(n->kind) || n->count == 0) return;
  if ((n->flags & kRuns) == 0) {
    offset_ = n->data;
    left_ = n->count;
    return;
  }
  const Run& first = doc_->runs_[static_cast<std::uint32_t>(n->data)];
  offset_ = first.offset;
  left_ = first.count;
  next_run_ = first.next;
}

bool Items::next(View& out) {
  while (left_ == 0) {
    if (next_run_ == 0) return false;
    const Run& run = doc_->runs_[next_run_];
    offset_ = run.offset;
    left_ = run.count;
    next_run_ = run.next;
  }
  out = View(doc_, doc_->items_[offset_]);
  ++offset_;
  --left_;
  return true;
}

// ---- Value trees ----

namespace {

class TreeBuilder {
 public:
  TreeBuilder() = default;

  ValuePtr build(View v) {
    const Kind kind = v.kind();
    ValuePtr* shared = kind == Kind::None   ? &none_
                       : kind == Kind::Bool ? (v.boolean() ? &true_ : &false_)
                                            : nullptr;
    if (shared != nullptr && *shared) return *shared;
    const bool node = !is_immediate(v.handle());
    if (node) {
      if (const auto it = built_.find(v.handle()); it != built_.end()) return it->second;
    }
    auto out = std::make_shared<Value>();
    out->kind = kind;
    out->has_global = v.has_global();
    out->has_big_int = v.has_big_int();
    out->boolean = v.boolean();
    out->integer = v.integer();
    out->real = v.real();
    out->text = std::string(v.text());
    out->utf8 = v.utf8();
    if (is_container(kind)) {
      Items items(v);
      if (kind == Kind::Dict) {
        out->entries.reserve(v.size());
        for (View key, value; items.next(key) && items.next(value);) {
          ValuePtr k = build(key);
          out->entries.emplace_back(std::move(k), build(value));
        }
      } else {
        out->items.reserve(v.size());
        for (View item; items.next(item);) out->items.push_back(build(item));
      }
    }
    if (shared != nullptr) *shared = out;
    if (node) built_.emplace(v.handle(), out);
    return out;
  }

 private:
  std::map<Handle, ValuePtr> built_;
  ValuePtr none_, true_, false_;
};

}  // namespace

ValuePtr read(const std::uint8_t* data, std::size_t len) {
  const Document document = Document::read(data, len);
  return TreeBuilder().build(document.root());
}

}  // namespace kestrel::pickle
