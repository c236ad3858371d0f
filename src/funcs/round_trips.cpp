// round_trips: the life of each position of a position column, from leaving flat to flat again.
#include <cmath>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "src/adapters.h"
#include "src/align.h"
#include "src/cast.h"
#include "src/frame.h"
#include "strategy/round_trips.h"

namespace kestrel::expressions {

struct RoundTripsKwargs {
  double multiplier = 1.0;
};
KESTREL_KWARGS(RoundTripsKwargs, multiplier);

Column round_trips(Inputs inputs, const RoundTripsKwargs& kw) {
  require_inputs(inputs, "round_trips", {"position", "time", "price"});
  if (inputs.size() != 3) {
    throw Error("round_trips takes 3 inputs (position, time, price), got " + std::to_string(inputs.size()));
  }
  // Every profit and return scales by it: zero, a negative or a non-finite size per lot has no
  // meaning here.
  if (!(std::isfinite(kw.multiplier) && kw.multiplier > 0.0)) {
    std::ostringstream shown;
    shown << kw.multiplier;
    throw Error("round_trips: multiplier must be finite and > 0, got " + shown.str());
  }
  // Read as to_trades reads them: the position and the price as Float64, the time as Datetime[ns].
  const Column& position_input = input_at(inputs, 0);
  std::vector<Column> rows = {cast_column(position_input, float64_type()),
                              cast_column(input_at(inputs, 1), datetime_ns_type()),
                              cast_column(input_at(inputs, 2), float64_type())};
  rows = align_rows(std::move(rows), "round_trips");
  Column out = kestrel::round_trips(read_float64(rows[0]), read_float64(rows[2]), read_datetime_ns(rows[1]),
                                    kw.multiplier);
  out.name = position_input.name;
  return out;
}

}  // namespace kestrel::expressions

// The host must plan with the struct type, or a later expression on the result (a struct field,
// an unnest, an explode after a group_by) would be planned against another type.
KESTREL_EXPRESSION(round_trips, kestrel::expressions::RoundTripsKwargs, kestrel::expressions::round_trips,
                   (::kestrel::fixed_field<::kestrel::round_trip_struct_type>))
