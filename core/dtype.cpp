/*
 * Builds, compares, names and converts data type descriptors. laid_out sets the id and layout, and
 * primitive adds a byte width. type_from_arrow_format parses Arrow format strings into these
 * descriptors and raises fault on any it cannot read, and arrow_format writes them back.
 * display_name gives the short names that messages print. Equality always compares id and
 * children, and other fields only where that id uses them.
 */
#include "core/dtype.h"

#include <cstring>
#include <string_view>

#include "core/error.h"

namespace kestrel {

// Layout and byte_width never take part, so Offsets32 and Offsets64 strings compare equal. A
// Decimal compares precision and scale but not width, so the types read from "d:10,2" and
// "d:10,2,64" are equal.
bool DataType::operator==(const DataType& other) const {
  if (id != other.id || children != other.children) return false;
  switch (id) {
    case TypeId::Datetime: return unit == other.unit && zone == other.zone;
    case TypeId::Duration:
    case TypeId::Time: return unit == other.unit;
    case TypeId::Decimal: return precision == other.precision && scale == other.scale;
    case TypeId::FixedSizeList: return fixed_size == other.fixed_size;
    default: return true;
  }
}

namespace {

DataType laid_out(TypeId id, Layout layout) {
  DataType t;
  t.id = id;
  t.layout = layout;
  return t;
}

// byte_width is the bytes per value; validate_at multiplies it by the row count when it checks
// sizes for overflow.
DataType primitive(TypeId id, int width) {
  DataType t = laid_out(id, Layout::Primitive);
  t.byte_width = width;
  return t;
}

const char* unit_suffix(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return "s";
    case TimeUnit::Millisecond: return "ms";
    case TimeUnit::Microsecond: return "μs";
    case TimeUnit::Nanosecond: return "ns";
  }
  // Reached only for a value outside the four enumerators; it falls back to nanoseconds, as
  // unit_letter does.
  return "ns";
}

char unit_letter(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second: return 's';
    case TimeUnit::Millisecond: return 'm';
    case TimeUnit::Microsecond: return 'u';
    case TimeUnit::Nanosecond: return 'n';
  }
  return 'n';
}

// Maps the Arrow unit letter; any other letter faults, with the whole format string in the
// message.
TimeUnit parse_unit(char c, std::string_view format) {
  switch (c) {
    case 's': return TimeUnit::Second;
    case 'm': return TimeUnit::Millisecond;
    case 'u': return TimeUnit::Microsecond;
    case 'n': return TimeUnit::Nanosecond;
  }
  fault("unsupported arrow format: " + std::string(format));
}

// Takes one to eighteen decimal digits. Eighteen nines stay below the int64 limit of about 9.2e18,
// so value * 10 + digit never overflows: "128" builds 1, 12, 128. Signs, spaces and empty text
// fault, while "0" is accepted.
int64_t parse_positive(std::string_view digits, std::string_view format) {
  if (digits.empty() || digits.size() > 18) fault("unsupported arrow format: " + std::string(format));
  int64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') fault("unsupported arrow format: " + std::string(format));
    value = value * 10 + (c - '0');
  }
  return value;
}

}  // namespace

DataType float64_type() { return primitive(TypeId::Float64, 8); }
DataType float32_type() { return primitive(TypeId::Float32, 4); }
DataType int32_type() { return primitive(TypeId::Int32, 4); }
DataType int64_type() { return primitive(TypeId::Int64, 8); }

DataType boolean_type() { return laid_out(TypeId::Boolean, Layout::Bits); }
DataType string_view_type() { return laid_out(TypeId::String, Layout::View); }
DataType string_type() { return laid_out(TypeId::String, Layout::Offsets64); }

DataType datetime_ns_type() {
  DataType t = primitive(TypeId::Datetime, 8);
  t.unit = TimeUnit::Nanosecond;
  return t;
}

DataType struct_type(std::vector<Field> fields) {
  DataType t = laid_out(TypeId::Struct, Layout::Nested);
  t.children = std::move(fields);
  return t;
}

// Ten integer and float ids count; Int128, UInt128, Float16 and Decimal do not.
bool is_numeric(TypeId id) {
  switch (id) {
    case TypeId::Int8: case TypeId::Int16: case TypeId::Int32: case TypeId::Int64:
    case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32: case TypeId::UInt64:
    case TypeId::Float32: case TypeId::Float64:
      return true;
    default:
      return false;
  }
}

std::string display_name(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return "null";
    case TypeId::Boolean: return "bool";
    case TypeId::Int8: return "i8";
    case TypeId::Int16: return "i16";
    case TypeId::Int32: return "i32";
    case TypeId::Int64: return "i64";
    case TypeId::UInt8: return "u8";
    case TypeId::UInt16: return "u16";
    case TypeId::UInt32: return "u32";
    case TypeId::UInt64: return "u64";
    case TypeId::Int128: return "i128";
    case TypeId::UInt128: return "u128";
    case TypeId::Float16: return "f16";
    case TypeId::Float32: return "f32";
    case TypeId::Float64: return "f64";
    case TypeId::Decimal:
      return "decimal[" + std::to_string(t.precision) + "," + std::to_string(t.scale) + "]";
    case TypeId::String: return "str";
    case TypeId::Binary: return "binary";
    case TypeId::Date: return "date";
    case TypeId::Time: return "time";
    case TypeId::Datetime: {
      // A zone follows a comma: nanoseconds in UTC print as "datetime[ns, UTC]", and without a
      // zone as "datetime[ns]".
      std::string s = std::string("datetime[") + unit_suffix(t.unit);
      if (!t.zone.empty()) s += ", " + t.zone;
      return s + "]";
    }
    case TypeId::Duration: return std::string("duration[") + unit_suffix(t.unit) + "]";
    case TypeId::List: return "list[" + display_name(t.children.at(0).type) + "]";
    case TypeId::FixedSizeList:
      return "array[" + display_name(t.children.at(0).type) + ", " + std::to_string(t.fixed_size) + "]";
    // Only the field count shows, not the field types.
    case TypeId::Struct: return "struct[" + std::to_string(t.children.size()) + "]";
    case TypeId::Categorical: return "cat";
  }
  return "unknown";
}

DataType type_from_arrow_format(const char* format_ptr) {
  if (format_ptr == nullptr) fault("arrow schema without a format");
  const std::string_view f(format_ptr);
  auto unsupported = [&]() -> DataType { fault("unsupported arrow format: " + std::string(f)); };
  // One-letter formats name primitive, string and binary types; 'u' and 'z' use 32-bit offsets,
  // 'U' and 'Z' 64-bit.
  if (f.size() == 1) {
    switch (f[0]) {
      case 'n': return DataType{};
      case 'b': return boolean_type();
      case 'c': return primitive(TypeId::Int8, 1);
      case 's': return primitive(TypeId::Int16, 2);
      case 'i': return primitive(TypeId::Int32, 4);
      case 'l': return primitive(TypeId::Int64, 8);
      case 'C': return primitive(TypeId::UInt8, 1);
      case 'S': return primitive(TypeId::UInt16, 2);
      case 'I': return primitive(TypeId::UInt32, 4);
      case 'L': return primitive(TypeId::UInt64, 8);
      case 'e': return primitive(TypeId::Float16, 2);
      case 'f': return primitive(TypeId::Float32, 4);
      case 'g': return primitive(TypeId::Float64, 8);
      case 'u': return laid_out(TypeId::String, Layout::Offsets32);
      case 'U': return string_type();
      case 'z': return laid_out(TypeId::Binary, Layout::Offsets32);
      case 'Z': return laid_out(TypeId::Binary, Layout::Offsets64);
      default: return unsupported();
    }
  }
  if (f == "_pli128") return primitive(TypeId::Int128, 16);
  if (f == "_plu128") return primitive(TypeId::UInt128, 16);
  if (f == "vu" || f == "vz") return laid_out(f == "vu" ? TypeId::String : TypeId::Binary, Layout::View);
  // Date32 counts days in four bytes and date64 milliseconds in eight; afterwards only the width
  // tells them apart.
  if (f == "tdD") return primitive(TypeId::Date, 4);
  if (f == "tdm") return primitive(TypeId::Date, 8);
  if (f.size() == 3 && f.substr(0, 2) == "tt") {
    // Seconds and milliseconds fit four bytes, and the smaller units take eight: "ttu" gives width
    // 8, Microsecond. The width is chosen before parse_unit checks the letter.
    DataType t = primitive(TypeId::Time, f[2] == 's' || f[2] == 'm' ? 4 : 8);
    t.unit = parse_unit(f[2], f);
    return t;
  }
  if (f.size() == 3 && f.substr(0, 2) == "tD") {
    DataType t = primitive(TypeId::Duration, 8);
    t.unit = parse_unit(f[2], f);
    return t;
  }
  // Everything after the colon is the zone, possibly empty: "tsn:" has no zone, "tsu:UTC" has zone
  // UTC. Without a colon at index 3 the format falls through to unsupported.
  if (f.size() >= 4 && f.substr(0, 2) == "ts" && f[3] == ':') {
    DataType t = primitive(TypeId::Datetime, 8);
    t.unit = parse_unit(f[2], f);
    t.zone = std::string(f.substr(4));
    return t;
  }
  // The bit width is optional and defaults to 16 bytes: "d:10,2" gives precision 10, scale 2,
  // width 16, and "d:10,2,64" gives width 8. A minus sign fails parse_positive, so a negative
  // scale faults.
  if (f.size() > 2 && f.substr(0, 2) == "d:") {
    // d:precision,scale[,bitwidth]
    const auto body = f.substr(2);
    const auto comma = body.find(',');
    if (comma == std::string_view::npos) return unsupported();
    const auto rest = body.substr(comma + 1);
    const auto comma2 = rest.find(',');
    DataType t = primitive(TypeId::Decimal, 16);
    t.precision = static_cast<int>(parse_positive(body.substr(0, comma), f));
    t.scale = static_cast<int>(parse_positive(rest.substr(0, comma2), f));
    if (comma2 != std::string_view::npos) {
      const int64_t bits = parse_positive(rest.substr(comma2 + 1), f);
      if (bits != 32 && bits != 64 && bits != 128 && bits != 256) return unsupported();
      t.byte_width = static_cast<int>(bits / 8);
    }
    return t;
  }
  if (f.size() > 2 && f.substr(0, 2) == "w:") {
    DataType t = laid_out(TypeId::Binary, Layout::FixedBytes);
    const int64_t width = parse_positive(f.substr(2), f);
    // The cap keeps the width within int before the cast.
    if (width > (1 << 30)) return unsupported();
    t.byte_width = static_cast<int>(width);
    return t;
  }
  if (f == "+l" || f == "+L") return laid_out(TypeId::List, f == "+l" ? Layout::ListOffsets32 : Layout::ListOffsets64);
  // The list size follows the prefix: "+w:3" gives fixed_size 3. No child type is set here.
  if (f.size() > 3 && f.substr(0, 3) == "+w:") {
    DataType t = laid_out(TypeId::FixedSizeList, Layout::Nested);
    t.fixed_size = parse_positive(f.substr(3), f);
    return t;
  }
  if (f == "+s") return laid_out(TypeId::Struct, Layout::Nested);
  return unsupported();
}

std::string arrow_format(const DataType& t) {
  switch (t.id) {
    case TypeId::Null: return "n";
    case TypeId::Boolean: return "b";
    case TypeId::Int8: return "c";
    case TypeId::Int16: return "s";
    case TypeId::Int32: return "i";
    case TypeId::Int64: return "l";
    case TypeId::UInt8: return "C";
    case TypeId::UInt16: return "S";
    case TypeId::UInt32: return "I";
    case TypeId::UInt64: return "L";
    case TypeId::Int128: return "_pli128";
    case TypeId::UInt128: return "_plu128";
    case TypeId::Float16: return "e";
    case TypeId::Float32: return "f";
    case TypeId::Float64: return "g";
    case TypeId::Decimal: {
      std::string s = "d:";
      s += std::to_string(t.precision);
      s += ',';
      s += std::to_string(t.scale);
      // The default 16-byte width is left out, so "d:10,2" and "d:10,2,64" both come back as they
      // were read.
      if (t.byte_width != 16) {
        s += ',';
        s += std::to_string(t.byte_width * 8);
      }
      return s;
    }
    case TypeId::String:
      return t.layout == Layout::View ? "vu" : t.layout == Layout::Offsets32 ? "u" : "U";
    case TypeId::Binary:
      if (t.layout == Layout::FixedBytes) return std::string("w:").append(std::to_string(t.byte_width));
      return t.layout == Layout::View ? "vz" : t.layout == Layout::Offsets32 ? "z" : "Z";
    case TypeId::Date: return t.byte_width == 4 ? "tdD" : "tdm";
    case TypeId::Time: return {'t', 't', unit_letter(t.unit)};
    case TypeId::Duration: return {'t', 'D', unit_letter(t.unit)};
    // An empty zone still ends in a colon: "tsn:".
    case TypeId::Datetime: return std::string{'t', 's', unit_letter(t.unit), ':'} + t.zone;
    case TypeId::List: return t.layout == Layout::ListOffsets32 ? "+l" : "+L";
    case TypeId::FixedSizeList: return "+w:" + std::to_string(t.fixed_size);
    case TypeId::Struct: return "+s";
    // Only the index type's format is written; without an index type it is "I", unsigned 32-bit.
    case TypeId::Categorical: return t.index_type ? arrow_format(*t.index_type) : "I";
  }
  return "n";
}

}  // namespace kestrel
