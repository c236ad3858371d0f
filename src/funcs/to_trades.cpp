// to_trades: the list of trades that realises a position column.
#include "src/adapters.h"
#include "src/align.h"
#include "src/cast.h"
#include "src/frame.h"
#include "strategy/to_trades.h"

namespace kestrel::expressions {

Column to_trades(Inputs inputs) {
  // Without a position and a time there is nothing to cast: say what the call needs. From two
  // inputs on, inputs 0 and 1 are cast before a count other than 3 or 4 is refused, so their cast
  // errors come first.
  if (inputs.size() < 2) require_inputs(inputs, "to_trades", {"position", "time", "price"});
  const Column& position_input = input_at(inputs, 0);
  const Column position = cast_column(position_input, float64_type());
  const Column time = cast_column(input_at(inputs, 1), datetime_ns_type());
  if (inputs.size() != 3 && inputs.size() != 4) throw Error("invalid number of arguments, arguments must be 3 or 4");

  std::vector<Column> rows = {position, time, cast_column(inputs[2], float64_type())};
  if (inputs.size() == 4) rows.push_back(cast_column(inputs[3], float64_type()));
  rows = align_rows(std::move(rows), "to_trades");
  TradePrices prices{read_float64(rows[2]), std::nullopt};
  if (rows.size() == 4) prices.buy = read_float64(rows[3]);

  Column out = kestrel::to_trades(read_float64(rows[0]), prices, read_datetime_ns(rows[1]));
  out.name = position_input.name;
  return out;
}

}  // namespace kestrel::expressions

// The host must plan with the struct type, or a later expression on the result (a struct field,
// an unnest) would be planned against another type.
KESTREL_PLAIN_EXPRESSION(to_trades, kestrel::expressions::to_trades,
                         (::kestrel::fixed_field<::kestrel::trade_struct_type>))
