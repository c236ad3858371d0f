#include "src/adapters.h"


namespace kestrel {

bool dispatches_numeric(const DataType& type) {
  switch (type.id) {
    case TypeId::Int32: case TypeId::Int64: case TypeId::Float32: case TypeId::Float64: return true;
    default: return false;
  }
}

namespace {

// `text` as a Python string literal in single quotes, so that the cast shown can be pasted as it
// stands whatever the column is called; control characters are escaped (a NUL byte could not
// travel in a message at all).
std::string python_literal(const std::string& text) {
  static const char* const kHex = "0123456789abcdef";
  std::string out = "'";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\' || c == '\'') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

std::string column_hint(const Column& column) {
  const std::string name = python_literal(column.name);
  std::string hint = " (column " + name + ")";
  const auto cast = [&](const char* options) {
    hint += "; cast it to a number first: pl.col(" + name + ").cast(pl.Float64" + options + ")";
  };
  switch (column.type.id) {
    // Text that is mostly numbers: a cell that is none ("n/a", "") becomes null rather than
    // failing the cast.
    case TypeId::String: cast(", strict=False"); break;
    case TypeId::Null:
    case TypeId::Int8: case TypeId::Int16: case TypeId::UInt8: case TypeId::UInt16: case TypeId::UInt32:
    case TypeId::UInt64: case TypeId::Int128: case TypeId::UInt128: case TypeId::Float16: case TypeId::Decimal:
      cast("");
      break;
    // Flags, instants, bytes, nested values: no cast makes them the number meant here.
    default: break;
  }
  return hint;
}

Error unsupported_dtype(const Column& column, const char* expression, DispatchMessage form) {
  std::string message = "dtype " + display_name(column.type) + " not supported for " + expression;
  if (form == DispatchMessage::WithExpected) message += ", expected Int32, Int64, Float32, Float64.";
  return Error(message + column_hint(column));
}

void require_type(const Column& column, TypeId id, const char* expected) {
  if (column.type.id != id) {
    throw Error(std::string("invalid series dtype: expected `") + expected + "`, got `" + display_name(column.type) +
                "` for series with name `" + column.name + "`");
  }
}

Float64View read_as_float64(const Column& column, const char* expression, DispatchMessage form) {
  return dispatch_numeric(column, expression, form, [](const auto& view) { return Float64View(view); });
}

NumericView<double> read_float64(const Column& column) {
  require_type(column, TypeId::Float64, "Float64");
  return NumericView<double>(column);
}

NumericView<int32_t> read_int32(const Column& column) {
  require_type(column, TypeId::Int32, "Int32");
  return NumericView<int32_t>(column);
}

BoolView read_bool(const Column& column) {
  require_type(column, TypeId::Boolean, "Boolean");
  return BoolView(column);
}

NumericView<int64_t> read_datetime_ns(const Column& column) {
  require_type(column, TypeId::Datetime, "Datetime");
  if (column.type.unit != TimeUnit::Nanosecond) {
    fault("internal error: entered unreachable code: datetime chunked should be nanoseconds unit");
  }
  return NumericView<int64_t>(column);
}

}  // namespace kestrel
