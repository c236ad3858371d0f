// Input wiring shared by the account replays: the required price columns by position, each cast
// to Float64, then an optional contract-change flag cast to Boolean.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "src/frame.h"
#include "strategy/equity/account.h"

namespace kestrel::equity {

// The keyword decoder finds these by argument-dependent lookup.
inline CommissionType parse_kwarg_enum(std::string_view text, CommissionType*) { return parse_commission_type(text); }
inline SignalType parse_kwarg_enum(std::string_view text, SignalType*) { return parse_signal_type(text); }
inline OpenPriceMethod parse_kwarg_enum(std::string_view text, OpenPriceMethod*) { return parse_open_price_method(text); }

struct AccountInputs {
  std::vector<Column> required;  // position first, then the price columns, all Float64
  std::optional<Column> flag;    // Boolean; present when more than `required` inputs are given
};

// The inputs named in `required` come first; fewer is an error naming them. A failing cast ends
// the call with the cast's error; then the columns are aligned by row (an input of length 1 is
// broadcast, other differences are an error naming `expression`). Inputs past the flag are
// ignored.
AccountInputs cast_account_inputs(Inputs inputs, std::initializer_list<const char*> required,
                                  const char* expression);

}  // namespace kestrel::equity
