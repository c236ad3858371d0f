#include "strategy/equity/account.h"

#include <array>
#include <optional>
#include <string>

#include "core/error.h"

namespace kestrel::equity {
namespace {

// Names are compared after full Unicode lower-casing. Only two non-ASCII code points lower to
// text that reaches ASCII at all: U+212A KELVIN SIGN gives 'k', which no accepted name contains,
// and U+0130 gives "i" plus a combining dot, which stays non-ASCII. So a text holding any
// non-ASCII byte names nothing, and ASCII lower-casing of the rest is the whole rule.
std::optional<std::string> lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80) return std::nullopt;
    if (byte >= 'A' && byte <= 'Z') ch = static_cast<char>(byte - 'A' + 'a');
  }
  return out;
}

template <class E, std::size_t N>
E parse_named(std::string_view text, const std::array<std::pair<std::string_view, E>, N>& names, const char* message) {
  if (const std::optional<std::string> lower = lower_ascii(text)) {
    for (const auto& [name, value] : names) {
      if (*lower == name) return value;
    }
  }
  throw Error(message);
}

// Both amount enumerations accept the same spellings.
template <class E>
constexpr std::array<std::pair<std::string_view, E>, 5> kAmountNames{{
    {"pct", E::Percent}, {"percent", E::Percent},
    {"fix", E::Absolute}, {"fixed", E::Absolute}, {"absolute", E::Absolute},
}};

constexpr std::array<std::pair<std::string_view, OpenPriceMethod>, 3> kOpenPriceNames{{
    {"average", OpenPriceMethod::Average}, {"first", OpenPriceMethod::First}, {"last", OpenPriceMethod::Last},
}};

}  // namespace

CommissionType parse_commission_type(std::string_view name) {
  return parse_named(name, kAmountNames<CommissionType>, "invalid commission type");
}

SignalType parse_signal_type(std::string_view name) {
  return parse_named(name, kAmountNames<SignalType>, "invalid signal type");
}

OpenPriceMethod parse_open_price_method(std::string_view name) {
  return parse_named(name, kOpenPriceNames, "invalid open price method");
}

}  // namespace kestrel::equity
