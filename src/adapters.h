// Input adapters: how an expression wrapper reads its input columns (numeric dispatch, typed
// reads with the host's type messages) before handing views to an engine.
#pragma once

#include <cstdint>
#include <string>

#include "core/column.h"
#include "core/error.h"
#include "core/views.h"

namespace kestrel {

// How a dispatching expression words its message for an unsupported type.
enum class DispatchMessage {
  WithExpected,  // "dtype {} not supported for {}, expected Int32, Int64, Float32, Float64."
  Bare,          // "dtype {} not supported for {}"  (the strategies)
};

// The message names the column after the fixed text and says how to make it readable: text is
// cast with strict=False (a cell that is no number becomes null), another numeric type or an
// all-null column by a plain cast; for any other type only the column is named.
Error unsupported_dtype(const Column& column, const char* expression, DispatchMessage form);

// " (column 'Close'); cast it to a number first: pl.col('Close').cast(pl.Float64, strict=False)",
// or as much of it as fits the column's type: what follows a refusal of the column's type.
std::string column_hint(const Column& column);

// Whether a type is one dispatch_numeric takes: Int32, Int64, Float32 or Float64.
bool dispatches_numeric(const DataType& type);

// Runs fn(NumericView<T>) for a column of type Int32, Int64, Float32 or Float64; any other type is
// rejected without casting.
template <class Fn>
decltype(auto) dispatch_numeric(const Column& column, const char* expression, DispatchMessage form, Fn&& fn) {
  switch (column.type.id) {
    case TypeId::Int32: return fn(NumericView<int32_t>(column));
    case TypeId::Int64: return fn(NumericView<int64_t>(column));
    case TypeId::Float32: return fn(NumericView<float>(column));
    case TypeId::Float64: return fn(NumericView<double>(column));
    default: throw unsupported_dtype(column, expression, form);
  }
}

// A column of Int32, Int64, Float32 or Float64 read as Float64 (Float64View: any other of these
// types widened once), for an engine built for doubles alone; any other type is rejected as
// dispatch_numeric rejects it.
Float64View read_as_float64(const Column& column, const char* expression, DispatchMessage form);

// "invalid series dtype: expected `{Expected}`, got `{}` for series with name `{}`" unless the
// column has the expected type.
void require_type(const Column& column, TypeId id, const char* expected);

// Typed reads; each checks the type first.
NumericView<double> read_float64(const Column& column);
NumericView<int32_t> read_int32(const Column& column);
BoolView read_bool(const Column& column);

// Instants in nanoseconds; the column must be Datetime in nanoseconds (anything else is a fault).
NumericView<int64_t> read_datetime_ns(const Column& column);

}  // namespace kestrel
