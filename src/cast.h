// A stand-in for the host's non-strict cast, for the conversions the expressions use: any numeric
// or Boolean type to Float64, Float32, Int32, Int64 and Boolean; Datetime of any unit or zone,
// Date, numbers and Booleans to Datetime in nanoseconds without a zone; String to Float64 by parsing.
// A value the target cannot hold becomes null. The chunking of the input is kept; a column that
// already has the target type is returned as it is, sharing its chunks.
#pragma once

#include "core/column.h"

namespace kestrel {

Column cast_column(const Column& column, const DataType& target);

}  // namespace kestrel
