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

// Objects while the stream is read: mutable, since later opcodes append to containers that
// the memo may already share. Turned into immutable Values once STOP is reached.
struct Node {
  Kind kind = Kind::None;
  bool boolean = false;
  std::int64_t integer = 0;
  double real = 0.0;
  std::string text;
  std::vector<std::uint32_t> items;  // Dict: key, value, key, value, ...
  Builtin builtin = Builtin::None;   // a Global naming one of the builtins above
};

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t len) : data_(data), len_(len) {}

  ValuePtr run() {
    for (;;) {
      op_ = pos_;
      const std::uint8_t code = *take(1);
      if (code == kStop) {
        const std::uint32_t root = pop();
        if (pos_ != len_) throw ReadError(pos_, "trailing bytes found");
        return resolve(root);
      }
      step(code);
    }
  }

 private:
  [[noreturn]] void fail(const std::string& description) const {
    throw ReadError(op_, description);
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

  std::uint32_t make(Kind kind) {
    if (nodes_.size() >= std::numeric_limits<std::uint32_t>::max()) fail("too many objects");
    nodes_.emplace_back().kind = kind;
    return static_cast<std::uint32_t>(nodes_.size() - 1);
  }

  void push(std::uint32_t n) { stack_.push_back(n); }
  void push_new(Kind kind) { push(make(kind)); }

  void push_int(std::int64_t v) {
    const std::uint32_t n = make(Kind::Int);
    nodes_[n].integer = v;
    push(n);
  }

  void push_bool(bool v) {
    const std::uint32_t n = make(Kind::Bool);
    nodes_[n].boolean = v;
    push(n);
  }

  void push_text(Kind kind, std::string text) {
    const std::uint32_t n = make(kind);
    nodes_[n].text = std::move(text);
    push(n);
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
    push_text(Kind::Str, std::string(raw));
  }

  std::size_t fence() const { return marks_.empty() ? 0 : marks_.back(); }

  std::uint32_t pop() {
    if (stack_.size() <= fence()) fail("stack underflow");
    const std::uint32_t n = stack_.back();
    stack_.pop_back();
    return n;
  }

  std::uint32_t top() const {
    if (stack_.size() <= fence()) fail("stack underflow");
    return stack_.back();
  }

  std::vector<std::uint32_t> pop_mark() {
    if (marks_.empty()) fail("no MARK on the stack");
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<std::uint32_t> items(stack_.begin() + static_cast<std::ptrdiff_t>(mark),
                                     stack_.end());
    stack_.resize(mark);
    return items;
  }

  void push_container(Kind kind, std::vector<std::uint32_t> items) {
    if (kind == Kind::Dict && items.size() % 2 != 0) fail("odd number of items for a dict");
    const std::uint32_t n = make(kind);
    nodes_[n].items = std::move(items);
    push(n);
  }

  // APPEND(S)/SETITEM(S)/ADDITEMS into the container on top of the stack. An opaque object
  // would take them through its own methods; its contents are never looked at, so drop them.
  void extend_top(Kind expected, const std::vector<std::uint32_t>& items) {
    if (expected == Kind::Dict && items.size() % 2 != 0) fail("odd number of items for a dict");
    Node& target = nodes_[top()];
    if (target.kind == Kind::Global) return;
    if (target.kind != expected) fail("cannot add items to this object");
    target.items.insert(target.items.end(), items.begin(), items.end());
  }

  void push_global(std::string name, Builtin builtin = Builtin::None) {
    push_text(Kind::Global, std::move(name));
    nodes_[stack_.back()].builtin = builtin;
  }

  // An object Python would build by a call. Unnamed: copying the callable's name on every call
  // would let a memo-shared long name cost quadratic time.
  void push_object() { push_global(std::string()); }

  // What the builtin calls copy out of their arguments. Python's pickler writes each argument
  // out for its one call, so a stream that makes them copy more than its own length names one
  // argument over and over through the memo: refused rather than grown quadratically.
  void charge(std::size_t n) {
    if (n > copy_budget_) fail("calls copy more data than the stream holds");
    copy_budget_ -= n;
  }

  // _codecs.encode(text, 'latin1') and bytearray(text, 'latin-1'): Bytes holding the text's
  // code points, which must all be below U+0100 as for Python's encoder.
  bool push_latin1(const std::vector<std::uint32_t>& argv) {
    if (argv.size() != 2) return false;
    const Node& text = nodes_[argv[0]];
    const Node& encoding = nodes_[argv[1]];
    if (text.kind != Kind::Str || encoding.kind != Kind::Str ||
        (encoding.text != "latin1" && encoding.text != "latin-1")) {
      return false;
    }
    std::string out;
    const std::string_view in = text.text;  // valid UTF-8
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
    if (ok) push_text(Kind::Bytes, std::move(out));
    return ok;
  }

  // REDUCE of a builtin above with the arguments Python's pickler gives it: pushes the plain
  // value and returns true. Any other call is left to the caller.
  bool call_builtin(Builtin fn, std::uint32_t args) {
    if (fn == Builtin::None || nodes_[args].kind != Kind::Tuple) return false;
    const std::vector<std::uint32_t>& argv = nodes_[args].items;
    const Node* first = argv.empty() ? nullptr : &nodes_[argv[0]];
    switch (fn) {
      case Builtin::Set:
      case Builtin::FrozenSet: {
        const Kind kind = fn == Builtin::Set ? Kind::Set : Kind::FrozenSet;
        if (argv.empty()) {
          push_new(kind);
          return true;
        }
        if (argv.size() != 1 || (first->kind != Kind::List && first->kind != Kind::Tuple)) {
          return false;
        }
        // A copy: items appended to the list later are not in the set.
        charge(first->items.size());
        push_container(kind, first->items);
        return true;
      }
      case Builtin::Bytes:
        if (!argv.empty()) return false;
        push_text(Kind::Bytes, std::string());
        return true;
      case Builtin::ByteArray:
        if (argv.empty()) {
          push_text(Kind::Bytes, std::string());
          return true;
        }
        // A bytearray reads as Bytes, so the bytes it copies are already its value.
        if (argv.size() == 1 && first->kind == Kind::Bytes) {
          push(argv[0]);
          return true;
        }
        return push_latin1(argv);
      case Builtin::Encode: return push_latin1(argv);
      case Builtin::None: break;
    }
    return false;
  }

  void memo_put(std::uint64_t key) { memo_[key] = top(); }

  void memo_get(std::uint64_t key) {
    const auto it = memo_.find(key);
    if (it == memo_.end()) fail("memo entry " + std::to_string(key) + " not found");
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
      case kPopMark: pop_mark(); break;
      case kDup: push(top()); break;

      case kNone: push_new(Kind::None); break;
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
        const std::uint32_t n = make(Kind::Float);
        nodes_[n].real = *v;
        push(n);
        break;
      }
      case kBinFloat: {
        const std::uint8_t* p = take(8);
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | p[i];
        const std::uint32_t n = make(Kind::Float);
        nodes_[n].real = std::bit_cast<double>(bits);
        push(n);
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
        push_text(Kind::Bytes, std::move(out));
        break;
      }
      case kBinString: {
        const auto n = static_cast<std::int32_t>(little_endian(4));
        if (n < 0) fail("negative length");
        push_text(Kind::Bytes, std::string(bytes(static_cast<std::uint64_t>(n))));
        break;
      }
      case kShortBinString:
      case kShortBinBytes: push_text(Kind::Bytes, std::string(bytes(little_endian(1)))); break;
      case kBinBytes: push_text(Kind::Bytes, std::string(bytes(little_endian(4)))); break;
      case kBinBytes8:
      case kByteArray8: push_text(Kind::Bytes, std::string(bytes(little_endian(8)))); break;
      case kUnicode: {
        std::string out;
        if (!decode_raw_unicode_escape(line(), out)) fail("invalid UNICODE argument");
        push_text(Kind::Str, std::move(out));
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
        std::vector<std::uint32_t> items(code - kTuple1 + 1);
        for (auto it = items.rbegin(); it != items.rend(); ++it) *it = pop();
        push_container(Kind::Tuple, std::move(items));
        break;
      }
      case kAppend: {
        const std::uint32_t v = pop();
        extend_top(Kind::List, {v});
        break;
      }
      case kAppends: extend_top(Kind::List, pop_mark()); break;
      case kSetItem: {
        const std::uint32_t v = pop();
        const std::uint32_t k = pop();
        extend_top(Kind::Dict, {k, v});
        break;
      }
      case kSetItems: extend_top(Kind::Dict, pop_mark()); break;
      case kAddItems: extend_top(Kind::Set, pop_mark()); break;

      case kPut: memo_put(memo_key(line())); break;
      case kBinPut: memo_put(little_endian(1)); break;
      case kLongBinPut: memo_put(little_endian(4)); break;
      case kMemoize: memo_put(memo_.size()); break;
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
        const std::uint32_t name = pop();
        const std::uint32_t module = pop();
        const Node& n = nodes_[name];
        const Node& m = nodes_[module];
        if (n.kind != Kind::Str || m.kind != Kind::Str) fail("STACK_GLOBAL needs two strings");
        // The strings may be memo entries named over and over; only short names are copied.
        const Builtin builtin = builtin_named(m.text, n.text);
        push_global(m.text.size() + n.text.size() <= kMaxGlobalName ? m.text + "." + n.text
                                                                    : std::string(),
                    builtin);
        break;
      }
      case kInst: {
        const std::string_view module = line();
        const std::string_view name = line();
        pop_mark();
        push_global(std::string(module) + "." + std::string(name));
        break;
      }
      case kObj: {
        const std::vector<std::uint32_t> items = pop_mark();
        if (items.empty()) fail("OBJ without a class");
        push_object();
        break;
      }
      case kReduce: {
        const std::uint32_t args = pop();
        const std::uint32_t callable = pop();
        if (!call_builtin(nodes_[callable].builtin, args)) push_object();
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
        Node& target = nodes_[top()];
        target.kind = Kind::Global;
        target.builtin = Builtin::None;
        target.items.clear();
        break;
      }

      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        fail(std::string("unsupported opcode 0x") + kHex[code >> 4] + kHex[code & 0xF]);
      }
    }
  }

  ValuePtr leaf(std::uint32_t index) {
    Node& node = nodes_[index];
    // None and booleans carry nothing of their own: one shared node each.
    ValuePtr* shared = node.kind == Kind::None   ? &none_
                       : node.kind == Kind::Bool ? (node.boolean ? &true_ : &false_)
                                                 : nullptr;
    if (shared != nullptr && *shared) return *shared;
    auto v = std::make_shared<Value>();
    v->kind = node.kind;
    v->has_global = node.kind == Kind::Global;
    v->has_big_int = node.kind == Kind::BigInt;
    v->boolean = node.boolean;
    v->integer = node.integer;
    v->real = node.real;
    v->text = std::move(node.text);  // each node is built once
    v->utf8 = node.kind == Kind::Str || (node.kind == Kind::Bytes && valid_utf8(v->text));
    if (shared != nullptr) *shared = v;
    return v;
  }

  ValuePtr container(std::uint32_t index, const std::vector<ValuePtr>& built) {
    Node& node = nodes_[index];
    auto v = std::make_shared<Value>();
    v->kind = node.kind;
    const auto add = [&](const ValuePtr& child) {
      v->has_global = v->has_global || child->has_global;
      v->has_big_int = v->has_big_int || child->has_big_int;
      return child;
    };
    if (node.kind == Kind::Dict) {
      v->entries.reserve(node.items.size() / 2);
      for (std::size_t i = 0; i + 1 < node.items.size(); i += 2) {
        v->entries.emplace_back(add(built[node.items[i]]), add(built[node.items[i + 1]]));
      }
    } else {
      v->items.reserve(node.items.size());
      for (const std::uint32_t child : node.items) v->items.push_back(add(built[child]));
    }
    std::vector<std::uint32_t>().swap(node.items);
    return v;
  }

  // Turns the object graph under `root` into a tree of shared immutable nodes. Each object is
  // built once however often it is referenced, so work stays linear in the stream. A path
  // back to an object still being built is a cycle. The depth limit counts what a reused
  // subtree brings below the path that reaches it, so sharing cannot nest deeper than it.
  ValuePtr resolve(std::uint32_t root) {
    if (!is_container(nodes_[root].kind)) return leaf(root);
    std::vector<ValuePtr> built(nodes_.size());
    std::vector<std::uint16_t> height(nodes_.size(), 0);  // container levels, itself included
    std::vector<bool> open(nodes_.size(), false);
    struct Frame {
      std::uint32_t node;
      std::size_t next;
    };
    std::vector<Frame> path{{root, 0}};
    open[root] = true;
    while (!path.empty()) {
      Frame& frame = path.back();
      const Node& node = nodes_[frame.node];
      if (frame.next < node.items.size()) {
        const std::uint32_t child = node.items[frame.next++];
        if (built[child]) {
          if (path.size() + height[child] > kMaxDepth) throw StructureError("recursion limit exceeded");
          continue;
        }
        if (open[child]) throw StructureError("recursive structure found");
        if (!is_container(nodes_[child].kind)) {
          built[child] = leaf(child);
          continue;
        }
        if (path.size() >= kMaxDepth) throw StructureError("recursion limit exceeded");
        open[child] = true;
        path.push_back({child, 0});
        continue;
      }
      const std::uint32_t done = frame.node;
      std::uint16_t below = 0;
      for (const std::uint32_t child : node.items) below = std::max(below, height[child]);
      height[done] = static_cast<std::uint16_t>(below + 1);
      built[done] = container(done, built);
      open[done] = false;
      path.pop_back();
    }
    return built[root];
  }

  const std::uint8_t* data_;
  std::size_t len_;
  std::size_t pos_ = 0;
  std::size_t op_ = 0;      // offset of the opcode being run, for error reports
  std::deque<Node> nodes_;  // grows without moving what is already read
  std::vector<std::uint32_t> stack_;
  std::vector<std::size_t> marks_;               // stack heights at each open MARK
  std::map<std::uint64_t, std::uint32_t> memo_;  // ordered: keys come from the input
  std::size_t copy_budget_ = len_;
  ValuePtr none_, true_, false_;
};

}  // namespace

ValuePtr read(const std::uint8_t* data, std::size_t len) { return Reader(data, len).run(); }

}  // namespace kestrel::pickle
