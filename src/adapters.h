// Input adapters: how an expression reads its input columns (numeric dispatch, typed reads,
// scalar reads) and how kernel output becomes a result column.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "src/column.h"
#include "src/error.h"

namespace kestrel {

// One row of an element sequence: a value, or missing (the row is null).
struct Element {
  bool valid;
  double value;
};

// Reads the rows of a fixed-width column in order across its chunks, converting each value to a
// double (exact for Int32 and Float32, nearest for Int64). Reads in place.
template <class T>
class NumericCursor {
 public:
  explicit NumericCursor(const std::vector<PrimitiveChunk<T>>& chunks) : rows_(chunks) {}

  // The next row; call at most length() times.
  Element next() {
    return rows_.next([](const PrimitiveChunk<T>& c, int64_t i) {
      return Element{c.valid(i), static_cast<double>(c.values[i])};
    });
  }

 private:
  ChunkCursor<PrimitiveChunk<T>> rows_;
};

// A typed view of a whole column: one PrimitiveChunk per chunk.
template <class T>
struct NumericView {
  using value_type = T;
  std::vector<PrimitiveChunk<T>> chunks;
  int64_t length = 0;

  explicit NumericView(const Column& column) {
    chunks.reserve(column.chunks.size());
    for (const Chunk& c : column.chunks) {
      if (c->get().length == 0) continue;
      chunks.emplace_back(c->get());
      length += c->get().length;
    }
  }

  NumericCursor<T> cursor() const { return NumericCursor<T>(chunks); }

  // Calls fn(Element) for every row in order.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const PrimitiveChunk<T>& c : chunks) {
      for (int64_t i = 0; i < c.length; ++i) fn(Element{c.valid(i), static_cast<double>(c.values[i])});
    }
  }
};

// How a dispatching expression words its message for an unsupported type.
enum class DispatchMessage {
  WithExpected,  // "dtype {} not supported for {}, expected Int32, Int64, Float32, Float64."
  Bare,          // "dtype {} not supported for {}"  (the strategies)
};

Error unsupported_dtype(const DataType& type, const char* expression, DispatchMessage form);

// Runs fn(NumericView<T>) for a column of type Int32, Int64, Float32 or Float64; any other type is
// rejected without casting.
template <class Fn>
decltype(auto) dispatch_numeric(const Column& column, const char* expression, DispatchMessage form, Fn&& fn) {
  switch (column.type.id) {
    case TypeId::Int32: return fn(NumericView<int32_t>(column));
    case TypeId::Int64: return fn(NumericView<int64_t>(column));
    case TypeId::Float32: return fn(NumericView<float>(column));
    case TypeId::Float64: return fn(NumericView<double>(column));
    default: throw unsupported_dtype(column.type, expression, form);
  }
}

// "invalid series dtype: expected `{Expected}`, got `{}` for series with name `{}`" unless the
// column has the expected type.
void require_type(const Column& column, TypeId id, const char* expected);

// Typed reads; each checks the type first.
NumericView<double> read_float64(const Column& column);
NumericView<int32_t> read_int32(const Column& column);

// A Boolean column as its chunks, read in place.
struct BoolView {
  std::vector<BitChunk> chunks;
  int64_t length = 0;
};
BoolView read_bool(const Column& column);

// Instants in nanoseconds; the column must be Datetime in nanoseconds (anything else is a fault).
NumericView<int64_t> read_datetime_ns(const Column& column);

// Builds a Float64 result of a known length: NaN is written as null (bit 0, value 0.0).
class Float64Builder {
 public:
  explicit Float64Builder(int64_t length);

  void set(int64_t i, double value) {
    if (!std::isnan(value)) {
      values_[i] = value;
      set_bit(validity_.data(), i);
    }
  }

  // Also for an exact NaN value (not a null); used where a result keeps NaN.
  void set_value(int64_t i, double value) {
    values_[i] = value;
    set_bit(validity_.data(), i);
  }
  // Rows never set stay null.

  ArrowArray finish_array();
  Column finish(std::string name);

 private:
  int64_t length_;
  Buffer validity_;
  Buffer data_;
  double* values_;
};

}  // namespace kestrel
