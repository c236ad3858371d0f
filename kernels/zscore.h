// Whole-column statistics and the z-score map built on them.
//
// The variance is summed from deviations about a first estimate of the mean (the corrected
// two-pass form), never from raw sums of squares: Σx²/n − μ² loses to cancellation about as many
// digits as the level of the prices exceeds their spread, times the length of the column. The
// first pass also corrects its own mean: the deviations' sum, taken in the second pass, is what
// the first estimate missed. Integer columns are summed exactly and deviate from the integer
// nearest their mean, so no sum can overflow and a column near 2^62 keeps its spread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/column_blocks.h"
#include "kernels/cpu_variants.h"
#include "kernels/moments.h"
#include "core/parallel.h"
#include "core/result.h"
#include "core/valid_map.h"
#include "core/views.h"

namespace kestrel {

// Per block: each lane's sum of values and their lowest and highest value.
struct ValueLanes {
  double sum[kLanes] = {};
  double lo[kLanes];
  double hi[kLanes];
  uint64_t count = 0;
  ValueLanes() {
    std::fill(lo, lo + kLanes, std::numeric_limits<double>::infinity());
    std::fill(hi, hi + kLanes, -std::numeric_limits<double>::infinity());
  }
  void add(int64_t pos, double x) {
    const int64_t j = pos % kLanes;
    sum[j] += x;
    lo[j] = x < lo[j] ? x : lo[j];
    hi[j] = x > hi[j] ? x : hi[j];
    ++count;
  }
};

// Per block: each lane's sum of deviations d = x - centre and of their squares.
struct DeviationLanes {
  double sum[kLanes] = {};
  double squares[kLanes] = {};
  void add(int64_t pos, double d) {
    const int64_t j = pos % kLanes;
    sum[j] += d;
    squares[j] += d * d;
  }
};

// An integer row's deviation from the integer centre, as a double. When the column's range fits
// 63 bits the difference is taken exactly in integers (rounded once, beyond 2^53); a wider range
// takes the difference of the two doubles, whose rounding is then far below the spread.
struct IntDeviation {
  int64_t centre = 0;
  double centre_as_double = 0.0;
  bool wide = false;
  double operator()(int64_t x) const {
    return wide ? static_cast<double>(x) - centre_as_double
                : static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(x) - static_cast<uint64_t>(centre)));
  }
};

// The dense runs of the two passes, sixteen lanes a step (kernels/zscore.cpp).
void add_values(ValueLanes& lanes, int64_t pos, const double* values, int64_t n);
void add_values(ValueLanes& lanes, int64_t pos, const float* values, int64_t n);
void add_deviations(DeviationLanes& lanes, int64_t pos, const double* values, int64_t n, double centre);
void add_deviations(DeviationLanes& lanes, int64_t pos, const float* values, int64_t n, double centre);
void add_deviations(DeviationLanes& lanes, int64_t pos, const int32_t* values, int64_t n, const IntDeviation& d);
void add_deviations(DeviationLanes& lanes, int64_t pos, const int64_t* values, int64_t n, const IntDeviation& d);

// One block's count, sum, range, mean and the sums of its deviations about that mean.
struct BlockMoments {
  uint64_t n = 0;
  double sum = 0.0, lo = 0.0, hi = 0.0;
  double centre = 0.0, dev_sum = 0.0, dev_squares = 0.0;
};

// What the map needs: z = (deviation from the centre - shift) / sigma, where centre + shift is
// the mean.
struct ColumnMoments {
  uint64_t n = 0;          // valid rows
  double centre = std::numeric_limits<double>::quiet_NaN();
  IntDeviation int_centre;  // integer columns
  double shift = 0.0;
  double sigma = std::numeric_limits<double>::quiet_NaN();  // NaN: no standard deviation
  bool flat = false;        // every valid value the same

  double mean() const { return centre + shift; }
  // A standard deviation the map can divide by: finite, not below the variance guard, and the
  // values not all equal (their computed deviations need not be exactly zero).
  bool usable() const { return !flat && std::isfinite(sigma) && sigma >= kVarianceEpsilon; }
};

// From this many rows, the statistics' passes share their blocks among the pool's threads.
inline constexpr int64_t kZscoreSumsSplitRows = int64_t{1} << 18;

namespace detail {

// The sample standard deviation from the deviations' sums: a population variance at or below
// the guard counts as zero.
inline double deviation_sigma(double sum, double squares, uint64_t count, uint64_t min_periods) {
  if (count < min_periods) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(count);
  const double q = squares - sum * (sum / n);
  if (q / n <= kVarianceEpsilon) return 0.0;
  if (count < 2) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(q / (n - 1.0));
}

template <class T>
int stat_tasks(const NumericView<T>& view, int64_t split_rows) {
  return view.length >= split_rows ? std::max(1, pool_threads()) : 1;
}

// Pass two, any type: the deviations' sums, block by block, then pairwise.
template <class T, class Centre>
std::pair<double, double> deviation_sums(const NumericView<T>& view, const std::vector<int64_t>& starts, int tasks,
                                         const Centre& centre, auto&& deviation) {
  const int64_t blocks = (view.length + kBlockRows - 1) / kBlockRows;
  std::vector<double> sums(static_cast<std::size_t>(blocks)), squares(static_cast<std::size_t>(blocks));
  for_each_block(view.length, tasks, [&](int64_t b) {
    DeviationLanes lanes;
    for_each_valid_run(
        view, starts, b, [&](int64_t pos, const T* v, int64_t n) { add_deviations(lanes, pos, v, n, centre); },
        [&](int64_t pos, T x) { lanes.add(pos, deviation(x)); });
    sums[static_cast<std::size_t>(b)] = pairwise_sum(lanes.sum, kLanes);
    squares[static_cast<std::size_t>(b)] = pairwise_sum(lanes.squares, kLanes);
  });
  return {pairwise_sum(sums.data(), blocks), pairwise_sum(squares.data(), blocks)};
}

}  // namespace detail

// The mean and sample standard deviation of the valid values (nulls skipped; a NaN or an
// infinity is a value and leaves no standard deviation), in an order fixed by row numbers
// (kernels/column_blocks.h): the same bits for every chunking and thread count. The passes share
// their blocks among the pool's threads from split_rows rows (tests lower it).
template <class T>
ColumnMoments column_moments(const NumericView<T>& view, uint64_t min_periods,
                             int64_t split_rows = kZscoreSumsSplitRows) {
  ColumnMoments m;
  if (view.length == 0) return m;
  const std::vector<int64_t> starts = chunk_starts(view);
  const int tasks = detail::stat_tasks(view, split_rows);
  const int64_t blocks = (view.length + kBlockRows - 1) / kBlockRows;
  const auto per_block = [blocks]<class V>(V init) { return std::vector<V>(static_cast<std::size_t>(blocks), init); };

  if constexpr (std::is_floating_point_v<T>) {
    // Each block is read twice while it is in the cache: for its sum, then for the deviations
    // about its own mean. The blocks' moments then combine about the column's mean.
    std::vector<BlockMoments> per = per_block(BlockMoments{});
    for_each_block(view.length, tasks, [&](int64_t b) {
      ValueLanes lanes;
      const auto runs = [&](auto&& dense, auto&& row) { for_each_valid_run(view, starts, b, dense, row); };
      runs([&](int64_t pos, const T* v, int64_t n) { add_values(lanes, pos, v, n); },
           [&](int64_t pos, T x) { lanes.add(pos, static_cast<double>(x)); });
      BlockMoments& o = per[static_cast<std::size_t>(b)];
      o.n = lanes.count;
      o.sum = pairwise_sum(lanes.sum, kLanes);
      o.lo = *std::min_element(lanes.lo, lanes.lo + kLanes);
      o.hi = *std::max_element(lanes.hi, lanes.hi + kLanes);
      if (o.n == 0) return;
      o.centre = o.sum / static_cast<double>(o.n);
      if (!std::isfinite(o.centre)) return;  // the column's mean is not finite either
      const double c = o.centre;
      DeviationLanes dev;
      runs([&](int64_t pos, const T* v, int64_t n) { add_deviations(dev, pos, v, n, c); },
           [&](int64_t pos, T x) { dev.add(pos, static_cast<double>(x) - c); });
      o.dev_sum = pairwise_sum(dev.sum, kLanes);
      o.dev_squares = pairwise_sum(dev.squares, kLanes);
    });
    std::vector<double> sums = per_block(0.0);
    double lo = std::numeric_limits<double>::infinity(), hi = -lo;
    for (std::size_t i = 0; i < per.size(); ++i) {
      m.n += per[i].n;
      sums[i] = per[i].sum;
      if (per[i].n > 0) lo = std::min(lo, per[i].lo), hi = std::max(hi, per[i].hi);
    }
    if (m.n == 0) return m;
    m.centre = pairwise_sum(sums.data(), blocks) / static_cast<double>(m.n);
    m.flat = lo == hi;
    if (!std::isfinite(m.centre) || m.flat || m.n < min_periods) return m;
    // A block's mean is its centre plus its deviations' mean; against the column's centre that
    // is delta (the centres are close, so their difference is exact). The column's mean is its
    // centre plus the blocks' weighted deltas; the squared deviations about it are each block's
    // about its own mean plus n_b (delta_b - shift)^2.
    std::vector<double> delta = per_block(0.0), weighted = per_block(0.0), within = per_block(0.0);
    for (std::size_t i = 0; i < per.size(); ++i) {
      const BlockMoments& o = per[i];
      if (o.n == 0) continue;
      const double n_b = static_cast<double>(o.n);
      delta[i] = (o.centre - m.centre) + o.dev_sum / n_b;
      weighted[i] = n_b * delta[i];
      within[i] = o.dev_squares - o.dev_sum * (o.dev_sum / n_b);
    }
    m.shift = pairwise_sum(weighted.data(), blocks) / static_cast<double>(m.n);
    std::vector<double> between = per_block(0.0);
    for (std::size_t i = 0; i < per.size(); ++i) {
      const double d = delta[i] - m.shift;
      between[i] = static_cast<double>(per[i].n) * (d * d);
    }
    const double squares = pairwise_sum(within.data(), blocks) + pairwise_sum(between.data(), blocks);
    m.sigma = detail::deviation_sigma(0.0, squares, m.n, min_periods);
  } else {
    static_assert(std::is_same_v<T, int32_t> || std::is_same_v<T, int64_t>);
    std::vector<__int128> sums = per_block(__int128{0});
    std::vector<int64_t> lo = per_block(std::numeric_limits<int64_t>::max());
    std::vector<int64_t> hi = per_block(std::numeric_limits<int64_t>::min());
    std::vector<uint64_t> counts = per_block(uint64_t{0});
    for_each_block(view.length, tasks, [&](int64_t b) {
      const auto i = static_cast<std::size_t>(b);
      __int128 sum = 0;
      int64_t low = lo[i], high = hi[i];
      uint64_t count = 0;
      for_each_valid_run(
          view, starts, b,
          [&](int64_t, const T* v, int64_t n) {
            // A dense run holds at most one block's rows: its sum fits 64 bits for Int32.
            using Run = std::conditional_t<std::is_same_v<T, int32_t>, int64_t, __int128>;
            Run s = 0;
            for (int64_t k = 0; k < n; ++k) {
              s += v[k];
              low = std::min<int64_t>(low, v[k]);
              high = std::max<int64_t>(high, v[k]);
            }
            sum += s;
            count += static_cast<uint64_t>(n);
          },
          [&](int64_t, T x) {
            sum += x;
            low = std::min<int64_t>(low, x);
            high = std::max<int64_t>(high, x);
            ++count;
          });
      sums[i] = sum;
      lo[i] = low;
      hi[i] = high;
      counts[i] = count;
    });
    __int128 total = 0;
    for (std::size_t i = 0; i < sums.size(); ++i) {
      total += sums[i];
      m.n += counts[i];
    }
    if (m.n == 0) return m;
    const int64_t low = *std::min_element(lo.begin(), lo.end());
    const int64_t high = *std::max_element(hi.begin(), hi.end());
    // The integer nearest the mean, and the remainder r = total - n * centre, |r| <= n / 2.
    const auto count = static_cast<__int128>(m.n);
    __int128 q = total / count;
    __int128 r = total - q * count;
    if (2 * (r < 0 ? -r : r) > count) {
      q += r < 0 ? -1 : 1;
      r = total - q * count;
    }
    m.int_centre.centre = static_cast<int64_t>(q);
    m.int_centre.centre_as_double = static_cast<double>(m.int_centre.centre);
    m.int_centre.wide = static_cast<__int128>(high) - low > std::numeric_limits<int64_t>::max();
    m.centre = m.int_centre.centre_as_double;
    m.shift = static_cast<double>(static_cast<int64_t>(r)) / static_cast<double>(m.n);
    m.flat = low == high;
    if (m.flat || m.n < min_periods) return m;
    const IntDeviation d = m.int_centre;
    // The deviations' sum is r exactly; only their squares are summed.
    const auto [unused, squares] =
        detail::deviation_sums(view, starts, tasks, d, [d](T x) { return d(static_cast<int64_t>(x)); });
    (void)unused;
    m.sigma = detail::deviation_sigma(static_cast<double>(static_cast<int64_t>(r)), squares, m.n, min_periods);
  }
  return m;
}

// out[i] = (deviation of values[i] from the centre - shift) * (1 / sigma) for i < n: the final
// pass, built for AVX2 as well (kernels/zscore.cpp). A product by the reciprocal, within a unit in
// the last place of the quotient, spares the pass a division a row, which bounds it when the
// column is in the cache.
void standardise_rows(const double* values, int64_t n, const ColumnMoments& m, double* out);
void standardise_rows(const float* values, int64_t n, const ColumnMoments& m, double* out);
void standardise_rows(const int32_t* values, int64_t n, const ColumnMoments& m, double* out);
void standardise_rows(const int64_t* values, int64_t n, const ColumnMoments& m, double* out);

// The same for doubles, its rows written past the caches (non-temporal stores; AVX2 only, see
// avx2_available()). From kZscoreStreamRows rows, where the column and its result no longer fit
// in the last-level cache together, the stores then skip reading every output line first.
void standardise_rows_streaming(const double* values, int64_t n, const ColumnMoments& m, double* out);
inline constexpr int64_t kZscoreStreamRows = int64_t{1} << 21;

// From this many rows, a chunk's final pass runs in slices on the pool.
inline constexpr int64_t kZscoreSplitRows = int64_t{1} << 19;

// (x - mean) / std for every value against the whole column, one output chunk per input chunk.
// Nulls stay null; with no usable standard deviation (too few values, a NaN or an infinity, all
// values equal, or a variance below the guard) every row is null. The statistics use the pool
// from sums_split rows, and a chunk's final pass from pass_split rows (tests lower both).
template <class T>
Column zscore(const NumericView<T>& view, uint64_t min_periods, std::string name,
              int64_t sums_split = kZscoreSumsSplitRows, int64_t pass_split = kZscoreSplitRows) {
  const ColumnMoments m = column_moments(view, min_periods, sums_split);
  const bool usable = m.usable();

  Column out{std::move(name), float64_type(), {}};
  out.chunks.reserve(std::max<std::size_t>(view.chunks.size(), 1));
  const auto add_chunk = [&out](Float64Result& chunk) {
    out.chunks.push_back(std::make_shared<const OwnedArray>(chunk.finish_array()));
  };
  for (const PrimitiveChunk<T>& c : view.chunks) {
    if (usable) {
      // Every valid row then has a finite result, so the result is valid exactly where the
      // input is.
      const int parts = c.length >= pass_split && pool_threads() >= 2 ? 2 : 1;
      bool stream = false;
      if constexpr (std::is_same_v<T, double>) stream = c.length >= kZscoreStreamRows && avx2_available();
      out.chunks.push_back(std::make_shared<const OwnedArray>(map_valid_rows(
          c,
          [&m, stream](const T* in, int64_t n, double* to) {
            if constexpr (std::is_same_v<T, double>) {
              if (stream) return standardise_rows_streaming(in, n, m, to);
            }
            standardise_rows(in, n, m, to);
          },
          parts)));
      continue;
    }
    Float64Result chunk(c.length);
    for (int64_t i = 0; i < c.length; ++i) chunk.push_null();
    add_chunk(chunk);
  }
  if (out.chunks.empty()) {  // an empty column still leaves as one (empty) chunk
    Float64Result empty(0);
    add_chunk(empty);
  }
  return out;
}

}  // namespace kestrel
