// The column data types the library understands: every Arrow format the host sends, mapped to the
// host's logical types, with the host's short display names used in messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrel {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8, Int16, Int32, Int64,
  UInt8, UInt16, UInt32, UInt64,
  Int128, UInt128,  // the host's own formats "_pli128" / "_plu128"
  Float16, Float32, Float64,
  Decimal,
  String,       // utf8, large utf8 or utf8 view
  Binary,       // binary, large binary, binary view or fixed-size binary
  Date,         // days (32-bit) or milliseconds (64-bit) since the epoch
  Time,         // time of day
  Datetime,     // instants with a unit and an optional zone
  Duration,
  List,         // list or large list
  FixedSizeList,
  Struct,
  Categorical,  // dictionary-encoded
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };

// How the values of a chunk are laid out in memory, where one logical type has several layouts.
enum class Layout : uint8_t {
  Primitive,    // validity + one fixed-width value buffer
  Bits,         // validity + bit-packed values (Boolean)
  Offsets32,    // validity + int32 offsets + data
  Offsets64,    // validity + int64 offsets + data
  View,         // validity + 16-byte views + variadic data buffers + sizes
  FixedBytes,   // validity + fixed-width byte values
  Nested,       // validity + children (struct, fixed-size list)
  ListOffsets32,
  ListOffsets64,
  Dictionary,   // primitive indices + a dictionary array
  NullLayout,   // no buffers
};

struct Field;

struct DataType {
  TypeId id = TypeId::Null;
  Layout layout = Layout::NullLayout;
  int byte_width = 0;            // Primitive and FixedBytes: bytes per value
  TimeUnit unit = TimeUnit::Nanosecond;
  std::string zone;              // Datetime only; empty means no zone
  int precision = 0, scale = 0;  // Decimal
  int64_t fixed_size = 0;        // FixedSizeList: list size
  std::vector<Field> children;   // List/FixedSizeList: 1, Struct: n
  std::shared_ptr<DataType> index_type;  // Categorical: the integer index type (values are in children[0])

  bool operator==(const DataType& other) const;
};

struct Field {
  std::string name;
  DataType type;
  bool operator==(const Field& other) const = default;
};

// The types the library produces.
DataType float64_type();
DataType float32_type();
DataType int32_type();
DataType int64_type();
DataType boolean_type();
DataType string_type();
DataType string_view_type();  // the host's own string layout: 16-byte views
DataType datetime_ns_type();  // nanoseconds, no zone
DataType struct_type(std::vector<Field> fields);

bool is_numeric(TypeId id);

// The host's short display name: "f64", "str", "datetime[μs, UTC]", "list[i64]", ...
std::string display_name(const DataType& type);

// Arrow format string <-> type. Parsing throws Fault on a format the library cannot hold.
DataType type_from_arrow_format(const char* format);
std::string arrow_format(const DataType& type);

}  // namespace kestrel
