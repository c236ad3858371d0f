// zscore: every value against the mean and standard deviation of its whole column.
#include <cstdint>
#include <optional>

#include "kernels/zscore.h"
#include "src/adapters.h"
#include "src/frame.h"
#include "src/window_kwargs.h"

namespace kestrel::expressions {

using ZscoreKwargs = MinPeriodsKwargs<"ZscoreKwargs">;

Column zscore(Inputs inputs, const ZscoreKwargs& kw) {
  require_inputs(inputs, "zscore", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "zscore", DispatchMessage::WithExpected,
                          [&](const auto& view) { return kestrel::zscore(view, kw.min_periods.value_or(2), x.name); });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(zscore, kestrel::expressions::ZscoreKwargs, kestrel::expressions::zscore, kestrel::float64_field)
