// rolling_rank: the rank of each row's value among the valid values of its trailing window.
#include <cstdint>
#include <optional>

#include "kernels/rolling_rank.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel::expressions {

struct RollingRankKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
  // pct and rev default to false when absent, and the kernel receives them unchanged.
  bool pct = false;
  bool rev = false;
};
// The record is registered under the name TsRankKwargs rather than the C++ struct name.
KESTREL_KWARGS_NAMED(RollingRankKwargs, "TsRankKwargs", window, min_periods, pct, rev);

Column rolling_rank(Inputs inputs, const RollingRankKwargs& kw) {
  require_inputs(inputs, "rolling_rank", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_rank", DispatchMessage::WithExpected, [&](const auto& view) {
    // Every keyword reaches the kernel as given, with min_periods still optional. The result takes
    // x's name.
    return kestrel::rolling_rank(view, kw.window, kw.min_periods, kw.pct, kw.rev, x.name);
  });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(rolling_rank, kestrel::expressions::RollingRankKwargs, kestrel::expressions::rolling_rank,
                   kestrel::float64_field)
