// rolling_kurt: the rolling sample excess kurtosis of the valid values in each row's trailing window.
#include <cstdint>
#include <optional>

#include "kernels/features.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

struct TsKurtKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(TsKurtKwargs, window, min_periods);

Column rolling_kurt(Inputs inputs, const TsKurtKwargs& kw) {
  require_inputs(inputs, "rolling_kurt", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_kurt", DispatchMessage::WithExpected, [&](const auto& view) {
    return ts_vkurt_to(view, kw.window, kw.min_periods, x.name);
  });
}

}  // namespace kestrel

KESTREL_EXPRESSION(rolling_kurt, kestrel::TsKurtKwargs, kestrel::rolling_kurt, kestrel::float64_field)
