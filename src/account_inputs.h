// Input wiring shared by the account replays: the required price columns by position, each cast
// to Float64, then an optional contract-change flag cast to Boolean; and the account terms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string_view>
#include <vector>

#include "core/column.h"
#include "core/views.h"
#include "src/adapters.h"
#include "src/frame.h"
#include "strategy/equity/account.h"

namespace kestrel::equity {

// The keyword decoder finds these by argument-dependent lookup.
inline CommissionType parse_kwarg_enum(std::string_view text, CommissionType*) { return parse_commission_type(text); }
inline SignalType parse_kwarg_enum(std::string_view text, SignalType*) { return parse_signal_type(text); }
inline OpenPriceMethod parse_kwarg_enum(std::string_view text, OpenPriceMethod*) { return parse_open_price_method(text); }

// The inputs of an account replay, cast and aligned, read in place. The inputs named in
// `required` come first; fewer is an error naming them. A failing cast ends the call with the
// cast's error; then the columns are aligned by row (an input of length 1 is broadcast, other
// differences are an error naming `expression`). One more input is the contract-change flag, cast
// to Boolean; inputs past it are ignored.
class AccountInputs {
 public:
  AccountInputs(Inputs inputs, std::initializer_list<const char*> required, const char* expression);
  AccountInputs(const AccountInputs&) = delete;
  AccountInputs& operator=(const AccountInputs&) = delete;

  // Required input k as Float64 (0 is the position).
  NumericView<double> column(std::size_t k) const { return read_float64(required_.at(k)); }
  // The flag, or null when the call has none.
  const BoolView* flag() const { return flag_ ? &*flag_ : nullptr; }

 private:
  std::vector<Column> required_;
  std::optional<Column> flag_column_;
  std::optional<BoolView> flag_;
};

// The keywords of every account replay: the starting cash, the lot size, the cost terms and the
// blow-up rule. Each replay's record adds its own; KESTREL_KWARGS gives their order.
struct AccountKwargs {
  uint64_t init_cash = 0;
  double multiplier = 0.0;
  double c_rate = 0.0;
  bool blowup = false;
  CommissionType commission_type = CommissionType::Percent;
};

// The account terms every replay takes from its keyword record: the starting cash, the blow-up
// rule, the cost terms, and the leverage where the record has one.
template <class Terms, class Kwargs>
Terms account_terms(const Kwargs& kw) {
  Terms terms;
  terms.init_cash = static_cast<double>(kw.init_cash);
  terms.blowup = kw.blowup;
  terms.cost = CostTerms{kw.commission_type, kw.multiplier, kw.c_rate};
  if constexpr (requires { kw.leverage; }) terms.leverage = kw.leverage;
  return terms;
}

}  // namespace kestrel::equity
