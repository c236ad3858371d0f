// Whole-column statistics and the z-score map built on them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "kernels/moments.h"
#include "core/parallel.h"
#include "core/result.h"
#include "core/valid_map.h"
#include "core/views.h"

namespace kestrel {

// The accumulator of an exact-type sum: wide enough that a column's sum cannot overflow
// (Int32 in 64 bits, Int64 in 128 bits), and Float32 in double precision so the sum keeps
// moving past 2^24.
template <class T>
struct WideSum;
template <>
struct WideSum<int32_t> { using type = int64_t; };
template <>
struct WideSum<int64_t> { using type = __int128; };
template <>
struct WideSum<float> { using type = double; };
template <>
struct WideSum<double> { using type = double; };

// What one pass over the valid values gathers: the mean, and the sums the variance uses.
struct MeanVar {
  double mean = std::numeric_limits<double>::quiet_NaN();  // from the exact-type sum
  uint64_t n = 0;
  double s1 = 0.0;  // sum of the values as doubles
  double s2 = 0.0;  // sum of their squares
};

// One pass over the valid values (nulls skipped; a NaN is a value and makes both NaN): the mean
// from the sum in the element's own kind (see WideSum), and the double sums the variance uses.
template <class T>
MeanVar mean_var(const NumericView<T>& view) {
  using Acc = typename WideSum<T>::type;
  Acc sum = 0;
  MeanVar out;
  for (const PrimitiveChunk<T>& c : view.chunks) {
    const auto add = [&](T v) {
      sum += static_cast<Acc>(v);
      const double x = static_cast<double>(v);
      out.s1 += x;
      out.s2 += x * x;
    };
    if (c.validity == nullptr) {
      for (int64_t i = 0; i < c.length; ++i) add(c.values[i]);
      out.n += static_cast<uint64_t>(c.length);
    } else {
      for (int64_t i = 0; i < c.length; ++i) {
        if (c.valid(i)) {
          add(c.values[i]);
          ++out.n;
        }
      }
    }
  }
  if (out.n > 0) out.mean = static_cast<double>(sum) / static_cast<double>(out.n);
  return out;
}

// Sample standard deviation from the sums: NaN with fewer than min_periods values (or fewer
// than two), 0.0 when the population variance s2/n - (s1/n)^2 is flat (flat_variance: within the
// rounding noise of n values summed once each).
inline double sample_std(const MeanVar& s, uint64_t min_periods) {
  if (s.n < min_periods) return std::numeric_limits<double>::quiet_NaN();
  const double n = static_cast<double>(s.n);
  const double mu = s.s1 / n;
  const double p = s.s2 / n - mu * mu;
  if (flat_variance(p, mu, n, n)) return 0.0;
  if (s.n < 2) return std::numeric_limits<double>::quiet_NaN();
  return std::sqrt(p * n / (n - 1.0));
}

// From this many rows, a chunk's final pass (a subtraction and a division a row, some 0.5 to
// 0.8 ns a row on one core, memory-bound) runs in two halves on two threads: each half then does
// some 130 to 200 us of work, well above the 20 to 50 us of a hand-off. The sums before it keep
// their one order: a sum split in two would round differently.
inline constexpr int64_t kZscoreSplitRows = int64_t{1} << 19;

// (x - mean) / std for every value against the whole column, one output chunk per input chunk.
// Nulls stay null; with no usable standard deviation (NaN, or below the guard) every row is null.
template <class T>
Column zscore(const NumericView<T>& view, uint64_t min_periods, std::string name) {
  const MeanVar stats = mean_var(view);
  const double sigma = sample_std(stats, min_periods);
  // A standard deviation below the variance guard counts as zero.
  const bool usable = !std::isnan(sigma) && std::fabs(sigma) >= kVarianceEpsilon;
  const double mean = stats.mean;

  Column out{std::move(name), float64_type(), {}};
  out.chunks.reserve(std::max<std::size_t>(view.chunks.size(), 1));
  const auto add_chunk = [&out](Float64Result& chunk) {
    out.chunks.push_back(std::make_shared<const OwnedArray>(chunk.finish_array()));
  };
  for (const PrimitiveChunk<T>& c : view.chunks) {
    if (usable) {
      // Every valid row then has a finite result (the statistics are NaN whenever a value is
      // NaN or infinite), so the result is valid exactly where the input is.
      const int parts = c.length >= kZscoreSplitRows && pool_threads() >= 2 ? 2 : 1;
      out.chunks.push_back(std::make_shared<const OwnedArray>(
          map_valid_rows(c, [mean, sigma](T x) { return (static_cast<double>(x) - mean) / sigma; }, parts)));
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
