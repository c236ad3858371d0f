#include "src/adapters.h"


namespace kestrel {

bool dispatches_numeric(const DataType& type) {
  switch (type.id) {
    case TypeId::Int32: case TypeId::Int64: case TypeId::Float32: case TypeId::Float64: return true;
    default: return false;
  }
}

Error unsupported_dtype(const DataType& type, const char* expression, DispatchMessage form) {
  std::string message = "dtype " + display_name(type) + " not supported for " + expression;
  if (form == DispatchMessage::WithExpected) message += ", expected Int32, Int64, Float32, Float64.";
  return Error(message);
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
