#include "strategy/trade.h"

namespace kestrel {

DataType trade_struct_type() {
  return struct_type({Field{"time", datetime_ns_type()}, Field{"side", string_type()},
                      Field{"price", float64_type()}, Field{"num", float64_type()}});
}

}  // namespace kestrel
