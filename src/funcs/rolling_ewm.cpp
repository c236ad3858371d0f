// rolling_ewm: the exponentially weighted mean of the valid values in each row's trailing window.
#include <cstdint>
#include <optional>

#include "kernels/ewm.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

struct TsEwmKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(TsEwmKwargs, window, min_periods);

Column rolling_ewm(Inputs inputs, const TsEwmKwargs& kw) {
  require_inputs(inputs, "rolling_ewm", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_ewm", DispatchMessage::WithExpected, [&](const auto& view) {
    return ts_vewm_to(view, kw.window, kw.min_periods, x.name);
  });
}

}  // namespace kestrel

KESTREL_EXPRESSION(rolling_ewm, kestrel::TsEwmKwargs, kestrel::rolling_ewm, kestrel::float64_field)
