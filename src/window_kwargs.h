// The one keyword record of the expressions that take a trailing window and nothing else
// (rolling_zscore, rolling_skew, rolling_kurt, rolling_ewm, binary_consecutive_prop), the wrapper
// the numeric ones share, and the record of those that take only min_periods (half_life, zscore).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "src/adapters.h"
#include "src/frame.h"
#include "src/kwargs.h"

namespace kestrel::expressions {

// A record name as a template argument: each expression keeps the name its decoding messages
// have always printed, while the fields are declared once.
template <std::size_t N>
struct RecordName {
  char text[N];
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

template <RecordName Name>
struct WindowKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
template <RecordName Name>
KESTREL_KWARGS_NAMED(WindowKwargs<Name>, Name.view(), window, min_periods);

template <RecordName Name>
struct MinPeriodsKwargs {
  std::optional<uint64_t> min_periods;
};
template <RecordName Name>
KESTREL_KWARGS_NAMED(MinPeriodsKwargs<Name>, Name.view(), min_periods);

}  // namespace kestrel::expressions

// Declares the rolling statistic `expression` of one numeric column (both exports): the wrapper
// kestrel::expressions::expression runs the engine kestrel::expression(view, window, min_periods,
// name) for the column's value type, the result named after the input; `record` is the name its
// decoding messages print.
#define KESTREL_ROLLING_STATISTIC(expression, record)                                              \
  namespace kestrel::expressions {                                                                 \
  Column expression(Inputs inputs, const WindowKwargs<record>& kw) {                               \
    require_inputs(inputs, #expression, {"expr"});                                                 \
    const Column& x = input_at(inputs, 0);                                                         \
    return dispatch_numeric(x, #expression, DispatchMessage::WithExpected, [&](const auto& view) { \
      return ::kestrel::expression(view, kw.window, kw.min_periods, x.name);                       \
    });                                                                                            \
  }                                                                                                \
  }                                                                                                \
  KESTREL_EXPRESSION(expression, ::kestrel::expressions::WindowKwargs<record>,                     \
                     ::kestrel::expressions::expression, ::kestrel::float64_field)
