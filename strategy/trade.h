// Trades from a position column.
#pragma once

#include "src/dtype.h"

namespace kestrel {

// The struct type of a trade list: time (Datetime[ns]), side (String), price, num (Float64).
DataType trade_struct_type();

}  // namespace kestrel
