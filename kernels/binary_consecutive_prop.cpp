/*
 * Computes the binary consecutive proportion of a Boolean column by passing each row's value and
 * the current window counts from walk_window to BoolCounts::proportion, collecting one float
 * result per row.
 */
#include "kernels/binary_consecutive_prop.h"

#include <limits>

#include "kernels/window.h"
#include "core/result.h"

namespace kestrel {

double BoolCounts::proportion(Element x, uint64_t min_valid) const {
  if (valid < min_valid) return std::numeric_limits<double>::quiet_NaN();
  // Returned before the division below, whose denominator valid - 1 would be zero here.
  if (valid == 1) return 0.5;
  if (!x.valid) return std::numeric_limits<double>::quiet_NaN();
  const int32_t k = x.value != 0.0 ? trues : falses;
  // The row itself is counted in k and valid, so it is excluded by subtracting one from each;
  // three trues and one false with a true row give 2 / 3.
  return static_cast<double>(k - 1) / static_cast<double>(valid - 1);
}

Column binary_consecutive_prop(const BoolView& view, uint64_t window, std::optional<uint64_t> min_periods,
                                  std::string name) {
  const uint64_t min_valid = effective_min_periods(window, min_periods);
  Float64Result out(view.length);
  BoolCounts counts;
  walk_window(view, window, counts, [&](int64_t, Element x, const BoolCounts& c) {
    out.push(c.proportion(x, min_valid));  // NaN: no result, a null
  });
  return out.finish(std::move(name));
}

}  // namespace kestrel
