#include "src/adapters.h"

#include <bit>

namespace kestrel {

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
  BoolView view;
  for (const Chunk& c : column.chunks) {
    if (c->get().length == 0) continue;
    view.chunks.emplace_back(c->get());
    view.length += c->get().length;
  }
  return view;
}

NumericView<int64_t> read_datetime_ns(const Column& column) {
  require_type(column, TypeId::Datetime, "Datetime");
  if (column.type.unit != TimeUnit::Nanosecond) {
    fault("internal error: entered unreachable code: datetime chunked should be nanoseconds unit");
  }
  return NumericView<int64_t>(column);
}

Float64Builder::Float64Builder(int64_t length)
    : length_(length),
      validity_(static_cast<std::size_t>((length + 7) / 8)),
      data_(static_cast<std::size_t>(length) * sizeof(double)),
      values_(data_.as<double>()) {}

ArrowArray Float64Builder::finish_array() {
  int64_t valid = 0;
  const uint8_t* bits = validity_.data();
  for (int64_t byte = 0; byte < (length_ + 7) / 8; ++byte) valid += std::popcount(bits[byte]);
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity_));
  buffers.push_back(std::move(data_));
  return make_array(length_, length_ - valid, std::move(buffers));
}

Column Float64Builder::finish(std::string name) {
  return single_chunk_column(std::move(name), float64_type(), finish_array());
}

}  // namespace kestrel
