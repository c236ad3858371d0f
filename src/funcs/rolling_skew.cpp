// rolling_skew: the rolling sample skewness of the valid values in each row's trailing window.
#include <cstdint>
#include <optional>

#include "kernels/features.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

struct TsSkewKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(TsSkewKwargs, window, min_periods);

Column rolling_skew(Inputs inputs, const TsSkewKwargs& kw) {
  require_inputs(inputs, "rolling_skew", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_skew", DispatchMessage::WithExpected, [&](const auto& view) {
    return ts_vskew_to(view, kw.window, kw.min_periods, x.name);
  });
}

}  // namespace kestrel

KESTREL_EXPRESSION(rolling_skew, kestrel::TsSkewKwargs, kestrel::rolling_skew, kestrel::float64_field)
