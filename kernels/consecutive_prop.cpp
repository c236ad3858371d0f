/*
 * Computes, for each row of a Boolean column, a proportion over its trailing window: a head cursor
 * adds each row to the shared BoolCounts, the row's result is taken, then a tail cursor removes
 * the row the next window drops.
 */
#include "kernels/consecutive_prop.h"

#include <algorithm>
#include <limits>

#include "src/error.h"

namespace kestrel {

double BoolCounts::proportion(std::optional<bool> x, uint64_t min_valid) const {
  if (valid < min_valid) return std::numeric_limits<double>::quiet_NaN();
  if (valid == 1) return 0.5;  // whatever the row holds, even a null beside one value
  if (!x) return std::numeric_limits<double>::quiet_NaN();
  const int32_t k = *x ? trues : falses;
  // The row counts itself, so k - 1 leaves it out: with 4 valid values, 3 of them true, a true row
  // gives 2 / 3.
  return static_cast<double>(k - 1) / static_cast<double>(valid - 1);
}

Column binary_consecutive_prop_to(const BoolView& view, uint64_t window, std::optional<uint64_t> min_periods,
                                  std::string name) {
  if (window == 0) fault("window must be greater than 0");
  // Window 5 without min_periods needs 2 values.
  const uint64_t min_valid = min_periods ? std::min(*min_periods, window) : window / 2;
  auto read = [](const BitChunk& c, int64_t i) { return c.valid(i) ? std::optional<bool>(c.value(i)) : std::nullopt; };
  ChunkCursor<BitChunk> head(view.chunks), tail(view.chunks);  // tail lags window - 1 rows behind
  Float64Builder out(view.length);
  BoolCounts counts;
  for (int64_t i = 0; i < view.length; ++i) {
    const std::optional<bool> x = head.next(read);
    if (x) counts.add(*x);
    out.set(i, counts.proportion(x, min_valid));
    // Removing after the result keeps rows i - window + 1 through i counted at row i.
    if (static_cast<uint64_t>(i) + 1 >= window) {
      if (const std::optional<bool> leaving = tail.next(read)) counts.remove(*leaving);
    }
  }
  return out.finish(std::move(name));
}

}  // namespace kestrel
