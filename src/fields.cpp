// The field exports: what column each expression will produce, from the input fields alone.
#include <cstddef>
#include <vector>

#include "src/frame.h"
#include "src/schema.h"
#include "strategy/equity/tick_future_ret_full.h"
#include "strategy/trade.h"

namespace kestrel {
namespace {

std::vector<Field> import_fields(const ArrowSchema* fields, std::size_t count) {
  if (count > 0 && fields == nullptr) fault("null field list");
  std::vector<Field> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(import_field(&fields[i]));
  return out;
}

void write_field(const Field& field, ArrowSchema* result) {
  if (result == nullptr) fault("null result slot");
  ArrowSchema schema = export_field(field);
  if (result->release != nullptr) result->release(result);
  *result = schema;
}

// The first input's name with a fixed type. There is no sound answer without a readable first
// field, so such a request records a message and leaves the slot as it was.
void fixed_type_field(const char* name, const ArrowSchema* fields, std::size_t count, ArrowSchema* result,
                      DataType (*type)()) noexcept {
  try {
    const std::vector<Field> inputs = import_fields(fields, count);
    if (inputs.empty()) {
      set_last_error(std::string("the output field of ") + name + " needs at least one input field");
      return;
    }
    write_field(Field{inputs.front().name, type()}, result);
  } catch (const std::exception& e) {
    try {
      set_last_error(std::string("the output field of ") + name + " could not be computed: " + e.what());
    } catch (...) {
      report_fault(name, e.what());
    }
  } catch (...) {
    report_fault(name, "unknown fault");
  }
}

}  // namespace
}  // namespace kestrel


#define KESTREL_FIXED_FIELD(name, type)                                                            \
  KESTREL_EXPORT void _polars_plugin_field_##name(const ArrowSchema* fields, std::size_t count,   \
                                                  ArrowSchema* result) {                          \
    ::kestrel::fixed_type_field(#name, fields, count, result, type);                              \
  }

KESTREL_FIXED_FIELD(auto_boll, kestrel::float64_type)
KESTREL_FIXED_FIELD(auto_tangqian, kestrel::float64_type)
KESTREL_FIXED_FIELD(binary_consecutive_prop, kestrel::float64_type)
KESTREL_FIXED_FIELD(binary_pattern_vote, kestrel::float64_type)
KESTREL_FIXED_FIELD(boll, kestrel::float64_type)
KESTREL_FIXED_FIELD(calc_future_ret, kestrel::float64_type)
KESTREL_FIXED_FIELD(calc_future_ret_with_spread, kestrel::float64_type)
KESTREL_FIXED_FIELD(calc_tick_future_ret, kestrel::float64_type)
KESTREL_FIXED_FIELD(compose_by, kestrel::int32_type)
KESTREL_FIXED_FIELD(cut, kestrel::float64_type)
KESTREL_FIXED_FIELD(delay_boll, kestrel::float64_type)
KESTREL_FIXED_FIELD(fdiff, kestrel::float64_type)
KESTREL_FIXED_FIELD(fix_time, kestrel::float64_type)
KESTREL_FIXED_FIELD(half_life, kestrel::int32_type)
KESTREL_FIXED_FIELD(linspace, kestrel::float64_type)
KESTREL_FIXED_FIELD(martingale, kestrel::float64_type)
KESTREL_FIXED_FIELD(prob_threshold, kestrel::float64_type)
KESTREL_FIXED_FIELD(rolling_ewm, kestrel::float64_type)
KESTREL_FIXED_FIELD(rolling_kurt, kestrel::float64_type)
KESTREL_FIXED_FIELD(rolling_rank, kestrel::float64_type)
KESTREL_FIXED_FIELD(rolling_skew, kestrel::float64_type)
KESTREL_FIXED_FIELD(rolling_zscore, kestrel::float64_type)
KESTREL_FIXED_FIELD(tick_up_prob, kestrel::float64_type)
KESTREL_FIXED_FIELD(zscore, kestrel::float64_type)

// to_trades and calc_tick_future_ret_full return structs (trades, profit records); the host
// must plan with that type, or a later expression on the result (a struct field, an unnest)
// would be planned against Float64.
KESTREL_FIXED_FIELD(to_trades, kestrel::trade_struct_type)
KESTREL_FIXED_FIELD(calc_tick_future_ret_full, kestrel::equity::profit_struct_type)

// if_then: a copy of the second input field (name and type).
KESTREL_EXPORT void _polars_plugin_field_if_then(const ArrowSchema* fields, std::size_t count, ArrowSchema* result) {
  kestrel::guarded("if_then", [&] {
    const std::vector<kestrel::Field> inputs = kestrel::import_fields(fields, count);
    if (inputs.size() < 2) kestrel::fault("if_then needs a second input field");
    kestrel::write_field(inputs[1], result);
  });
}
