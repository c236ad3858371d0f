// rolling_zscore: the z-score of each value against its own trailing window.
#include <cstdint>
#include <optional>

#include "kernels/norm.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

struct TsZscoreKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(TsZscoreKwargs, window, min_periods);

Column rolling_zscore(Inputs inputs, const TsZscoreKwargs& kw) {
  require_inputs(inputs, "rolling_zscore", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_zscore", DispatchMessage::WithExpected, [&](const auto& view) {
    return ts_vzscore_to(view, kw.window, kw.min_periods, x.name);
  });
}

}  // namespace kestrel

KESTREL_EXPRESSION(rolling_zscore, kestrel::TsZscoreKwargs, kestrel::rolling_zscore, kestrel::float64_field)
