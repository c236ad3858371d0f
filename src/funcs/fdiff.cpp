// fdiff: fixed-window fractional differencing of order d.
#include <cstdint>
#include <optional>

#include "kernels/fdiff.h"
#include "src/adapters.h"
#include "src/frame.h"

namespace kestrel::expressions {

struct FdiffKwargs {
  double d = 0.0;
  uint64_t window = 0;
  std::optional<bool> ignore_na;  // absent or None: skip nulls
  std::optional<uint64_t> min_periods;
};
KESTREL_KWARGS(FdiffKwargs, d, window, ignore_na, min_periods);

// If ignore_na is absent, it counts as true.
Column fdiff(Inputs inputs, const FdiffKwargs& kw) {
  require_inputs(inputs, "fdiff", {"expr"});
  const Column& x = input_at(inputs, 0);
  // dispatch_numeric picks the typed view from x's dtype. The result keeps x's name.
  return dispatch_numeric(x, "fdiff", DispatchMessage::WithExpected, [&](const auto& view) {
    // With ignore_na true, the skipping kernel gets window, min_periods and d. With ignore_na
    // false, the every-row kernel runs without min_periods.
    if (kw.ignore_na.value_or(true)) return kestrel::fdiff(view, kw.window, kw.min_periods, kw.d, x.name);
    return kestrel::fdiff_every_row(view, kw.window, kw.d, x.name);
  });
}

}  // namespace kestrel::expressions

KESTREL_EXPRESSION(fdiff, kestrel::expressions::FdiffKwargs, kestrel::expressions::fdiff, kestrel::float64_field)
