#include "src/kwargs.h"

#include <cmath>
#include <limits>
#include <new>
#include <optional>

#include "core/debug_format.h"

namespace kestrel::kwargs::detail {

namespace {

using pickle::Kind;
using pickle::View;

// Most characters of a value that a message echoes; a longer value is cut there.
constexpr std::size_t kEchoLimit = 200;

std::size_t count_code_points(std::string_view text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// Quoted like a debug-printed string: quotes, backslashes and control characters escaped.
// A text whose quoted form would pass kEchoLimit characters is cut after the last whole
// character that fits, followed by "…" and the text's full length, so that a huge keyword
// value cannot make a huge message.
std::string quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  std::size_t shown = 0;  // characters written after the opening quote
  std::string piece;
  for (std::size_t i = 0; i < text.size();) {
    piece.clear();
    std::size_t width = 1;  // bytes of `text` that `piece` shows
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Text is valid UTF-8; of the non-ASCII code points only U+0080..U+009F (C2 80..C2 9F)
      // are control characters.
      width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
      if (c == 0xC2 && next <= 0x9F) {
        piece += "\\u{";
        piece += kHex[next >> 4];
        piece += kHex[next & 0xF];
        piece += '}';
      } else {
        piece.append(text.substr(i, width));
      }
    } else {
      switch (c) {
        case '"': piece += "\\\""; break;
        case '\\': piece += "\\\\"; break;
        case '\n': piece += "\\n"; break;
        case '\r': piece += "\\r"; break;
        case '\t': piece += "\\t"; break;
        case '\0': piece += "\\0"; break;
        default:
          if (c < 0x20 || c == 0x7F) {
            piece += "\\u{";
            if (c >= 0x10) piece += kHex[c >> 4];
            piece += kHex[c & 0xF];
            piece += '}';
          } else {
            piece += static_cast<char>(c);
          }
      }
    }
    const std::size_t piece_chars = c >= 0x80 && piece.size() == width ? 1 : piece.size();
    if (shown + piece_chars > kEchoLimit) {
      return out + "\"\xE2\x80\xA6 (" + std::to_string(count_code_points(text)) + " characters)";
    }
    out += piece;
    shown += piece_chars;
    i += width;
  }
  out += '"';
  return out;
}

std::string unexpected(View value) {
  switch (value.kind()) {
    case Kind::None: return "unit value";
    case Kind::Bool: return value.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Int: return "integer `" + std::to_string(value.integer()) + "`";
    case Kind::BigInt: return "integer too large";
    case Kind::Float: return "floating point `" + plain_decimal(value.real()) + "`";
    case Kind::Bytes: return "byte array";
    case Kind::Str: return "string " + quote(value.text());
    case Kind::List:
    case Kind::Tuple:
    case Kind::Set:
    case Kind::FrozenSet: return "sequence";
    case Kind::Dict: return "map";
    case Kind::Global: return "unresolved global reference";
  }
  return "unknown value";
}

[[noreturn]] void invalid_value(View value, std::string_view expected) {
  fail("invalid value: " + unexpected(value) + ", expected " + std::string(expected));
}

}  // namespace

void fail(const std::string& text) { throw KwargsError("decoding error: " + text); }

void invalid_type(View value, std::string_view expected) {
  fail("invalid type: " + unexpected(value) + ", expected " + std::string(expected));
}

void invalid_length(std::size_t length, std::string_view expected) {
  fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

std::string struct_length_expected(std::string_view record, std::size_t fields) {
  return "struct " + std::string(record) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}

pickle::Document read_root(const std::uint8_t* data, std::size_t len) {
  std::optional<pickle::Document> document;
  try {
    document.emplace(pickle::Document::read(data, len));
  } catch (const pickle::ReadError& e) {
    throw KwargsError(e.what());
  } catch (const pickle::StructureError& e) {
    fail(e.what());
  } catch (const std::bad_alloc&) {
    // The reader keeps within a few times the stream's size; this is the machine running out.
    fail("out of memory while reading the keyword arguments");
  }
  // Checked over the whole tree up front, so even an ignored key's value cannot carry one.
  const View root = document->root();
  if (root.has_global()) fail("unresolved global reference");
  if (root.has_big_int()) fail("invalid value: integer too large");
  return std::move(*document);
}

std::uint64_t to_usize(View value) {
  if (value.kind() != Kind::Int) invalid_type(value, "usize");
  if (value.integer() < 0) invalid_value(value, "usize");
  return static_cast<std::uint64_t>(value.integer());
}

std::int32_t to_i32(View value) {
  if (value.kind() != Kind::Int) invalid_type(value, "i32");
  if (value.integer() < std::numeric_limits<std::int32_t>::min() ||
      value.integer() > std::numeric_limits<std::int32_t>::max()) {
    invalid_value(value, "i32");
  }
  return static_cast<std::int32_t>(value.integer());
}

double to_f64(View value) {
  if (value.kind() == Kind::Float) return value.real();
  if (value.kind() == Kind::Int) return static_cast<double>(value.integer());
  invalid_type(value, "f64");
}

bool to_bool(View value) {
  if (value.kind() != Kind::Bool) invalid_type(value, "a boolean");
  return value.boolean();
}

std::string_view to_text(View value) {
  if (value.kind() == Kind::Str) return value.text();
  if (value.kind() != Kind::Bytes) invalid_type(value, "a string");
  if (!value.utf8()) invalid_value(value, "a string");
  return value.text();
}

pickle::Items to_sequence(View value, std::string_view expected) {
  if (!value.is_sequence()) invalid_type(value, expected);
  return pickle::Items(value);
}

std::size_t field_index(View key, const std::string_view* names, std::size_t count) {
  if (key.kind() != Kind::Str && key.kind() != Kind::Bytes) invalid_type(key, "field identifier");
  for (std::size_t i = 0; i < count; ++i) {
    if (names[i] == key.text()) return i;
  }
  return count;
}

}  // namespace kestrel::kwargs::detail
