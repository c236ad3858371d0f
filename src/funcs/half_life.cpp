// half_life: the lag at which a column's autocorrelation falls to one half, as one Int32 row.
#include <cstdint>
#include <limits>
#include <optional>

#include "kernels/half_life.h"
#include "src/adapters.h"
#include "src/frame.h"
#include "src/window_kwargs.h"
#include "core/result.h"

namespace kestrel::expressions {

using HalfLifeKwargs = MinPeriodsKwargs<"HalfLifeKwargs">;

Column half_life(Inputs inputs, const HalfLifeKwargs& kw) {
  require_inputs(inputs, "half_life", {"expr"});
  const Column& x = input_at(inputs, 0);
  const uint64_t lag = dispatch_numeric(x, "half_life", DispatchMessage::WithExpected,
                                        [&](const auto& view) { return kestrel::half_life(view, kw.min_periods); });
  // The lag is below the column length; an Int32 holds it for any column under 2^31 rows.
  ensure(lag <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max()), "half-life lag exceeds Int32");
  ResultBuilder<int32_t> out(1);
  out.push(static_cast<int32_t>(lag));
  return out.finish(x.name);
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(half_life, kestrel::expressions::HalfLifeKwargs, kestrel::expressions::half_life,
                   kestrel::int32_field)
