// The weighted sums of fractional differencing, a tile of rows at a time.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "kernels/cpu_variants.h"
#include "kernels/fdiff.h"

namespace kestrel::fdiff_detail {

// For every row t of the tile, the sum over its min(t + 1, m) newest rows of weight times value,
// with the last of the m weights on row t: acc[t - first]. Each sum starts at 0.0 and adds its
// terms oldest first. Weights are taken four at a time, added to a row one after another, so a
// row's partial sum is loaded and stored once per four terms.
//
// The rows are independent, so the loops vectorise across rows without reordering any sum; on a
// processor with AVX2 the wider copy of this function runs (chosen once, when the library loads).
// AVX2 brings no fused multiply-add, and none is contracted (-ffp-contract=off), so both copies
// give the same doubles.
KESTREL_CPU_VARIANTS void weighted_sums(const std::vector<double>& weights, const Tile& tile, double* __restrict acc) {
  const int64_t m = static_cast<int64_t>(weights.size());
  const int64_t rows = tile.last - tile.first;
  const double* w = weights.data();
  std::fill_n(acc, rows, 0.0);
  // Weight i falls on row t - m + 1 + i, which exists from row m - 1 - i on.
  const auto value = [&](int64_t t, int64_t i) { return tile.values[t - m + 1 + i - tile.base]; };
  int64_t i = 0;
  for (; i + 4 <= m; i += 4) {
    // Rows that only the later weights of the group reach (the first rows of the column).
    const int64_t all = std::max<int64_t>(tile.first, m - 1 - i);
    for (int64_t t = std::max<int64_t>(tile.first, m - 4 - i); t < std::min(all, tile.last); ++t) {
      for (int64_t q = 0; q < 4; ++q) {
        if (t >= m - 1 - i - q) acc[t - tile.first] += w[i + q] * value(t, i + q);
      }
    }
    if (all >= tile.last) continue;
    const double w0 = w[i], w1 = w[i + 1], w2 = w[i + 2], w3 = w[i + 3];
    const double* __restrict x = tile.values + (all - m + 1 + i - tile.base);
    double* __restrict out = acc + (all - tile.first);
    const int64_t count = tile.last - all;
    for (int64_t r = 0; r < count; ++r) out[r] = (((out[r] + w0 * x[r]) + w1 * x[r + 1]) + w2 * x[r + 2]) + w3 * x[r + 3];
  }
  for (; i < m; ++i) {
    const int64_t from = std::max<int64_t>(tile.first, m - 1 - i);
    if (from >= tile.last) continue;
    const double wi = w[i];
    const double* __restrict x = tile.values + (from - m + 1 + i - tile.base);
    double* __restrict out = acc + (from - tile.first);
    const int64_t count = tile.last - from;
    for (int64_t r = 0; r < count; ++r) out[r] += wi * x[r];
  }
}

}  // namespace kestrel::fdiff_detail
