// rolling_rank: the rank of each row's value among the valid values of its trailing window.
#include <cstdint>
#include <optional>

#include "kernels/rank.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel {

struct TsRankKwargs {
  uint64_t window = 0;
  std::optional<uint64_t> min_periods;
  bool pct = false;
  bool rev = false;
};
KESTREL_KWARGS(TsRankKwargs, window, min_periods, pct, rev);

Column rolling_rank(Inputs inputs, const TsRankKwargs& kw) {
  require_inputs(inputs, "rolling_rank", {"expr"});
  const Column& x = input_at(inputs, 0);
  return dispatch_numeric(x, "rolling_rank", DispatchMessage::WithExpected, [&](const auto& view) {
    return ts_vrank_to(view, kw.window, kw.min_periods, kw.pct, kw.rev, x.name);
  });
}

}  // namespace kestrel

KESTREL_EXPRESSION(rolling_rank, kestrel::TsRankKwargs, kestrel::rolling_rank, kestrel::float64_field)
