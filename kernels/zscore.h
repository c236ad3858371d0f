// Whole-column statistics and the z-score map built on them.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kernels/moments.h"
#include "kernels/row_order_sums.h"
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
// from the sum in the element's own kind (see WideSum), and the double sums the variance uses,
// each added in row order (kernels/row_order_sums.h). For Float32 and Float64 columns the sum in
// the element's own kind is the double sum s1 itself.
template <class T>
MeanVar mean_var(const NumericView<T>& view) {
  using Acc = typename WideSum<T>::type;
  Acc sum = 0;  // integer columns only
  RowOrderSums sums;
  MeanVar out;
  // Rows other than plain doubles go to the sums as doubles, a tile at a time, nulls as +0.0.
  constexpr int64_t kTile = 1024;
  alignas(64) double tile[kTile];
  for (const PrimitiveChunk<T>& c : view.chunks) {
    if constexpr (std::is_same_v<T, double>) {
      if (c.validity == nullptr) {
        add_in_row_order(sums, c.values, c.length);
        out.n += static_cast<uint64_t>(c.length);
        continue;
      }
    }
    for (int64_t from = 0; from < c.length; from += kTile) {
      const int64_t rows = std::min(kTile, c.length - from);
      const T* values = c.values + from;
      if (c.validity == nullptr) {
        for (int64_t k = 0; k < rows; ++k) tile[k] = static_cast<double>(values[k]);
        if constexpr (std::is_integral_v<T>) {
          for (int64_t k = 0; k < rows; ++k) sum += static_cast<Acc>(values[k]);
        }
        out.n += static_cast<uint64_t>(rows);
      } else {
        for (int64_t k = 0; k < rows; ++k) {
          const bool valid = c.valid(from + k);
          tile[k] = valid ? static_cast<double>(values[k]) : 0.0;
          if constexpr (std::is_integral_v<T>) sum += valid ? static_cast<Acc>(values[k]) : Acc{0};
          out.n += valid ? 1 : 0;
        }
      }
      add_in_row_order(sums, tile, rows);
    }
  }
  out.s1 = sums.s1;
  out.s2 = sums.s2;
  if (out.n > 0) {
    const double total = std::is_integral_v<T> ? static_cast<double>(sum) : sums.s1;
    out.mean = total / static_cast<double>(out.n);
  }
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

// From this many rows, a chunk's final pass (a subtraction and a division a row, some 0.15 to
// 0.5 ns a row on one core, memory-bound) runs in two halves on two threads: each half then does
// some 40 to 130 us of work, above the 20 to 50 us of a hand-off. The sums before it keep their
// one order: a sum split in two would round differently.
inline constexpr int64_t kZscoreSplitRows = int64_t{1} << 19;

// out[i] = (values[i] as a double - mean) / sigma for i < n: the final pass, built for AVX2 as
// well (kernels/zscore.cpp).
void standardise_rows(const double* values, int64_t n, double mean, double sigma, double* out);
void standardise_rows(const float* values, int64_t n, double mean, double sigma, double* out);
void standardise_rows(const int32_t* values, int64_t n, double mean, double sigma, double* out);
void standardise_rows(const int64_t* values, int64_t n, double mean, double sigma, double* out);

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
          map_valid_rows(
              c, [mean, sigma](const T* in, int64_t n, double* to) { standardise_rows(in, n, mean, sigma, to); },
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
