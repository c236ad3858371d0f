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

#include "kernels/cpu_variants.h"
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

// Hands the rows of every chunk to add(rows as doubles, validity bits from bit 0 or null, count)
// in row order: a chunk of doubles in place, a tile of its validity realigned at a time; any
// other a tile of converted rows at a time, its nulls as +0.0. With Count, also counts the valid
// rows into n and, for integer columns, adds them up exactly into sum.
template <bool Count, class T, class Add>
void walk_as_doubles(const NumericView<T>& view, Add&& add, typename WideSum<T>::type& sum, uint64_t& n) {
  using Acc = typename WideSum<T>::type;
  constexpr int64_t kTile = 1024;
  alignas(64) double tile[kTile];
  uint8_t bits[kTile / 8];
  for (const PrimitiveChunk<T>& c : view.chunks) {
    if (c.validity == nullptr) {
      if constexpr (Count) n += static_cast<uint64_t>(c.length);
      if constexpr (std::is_same_v<T, double>) {
        add(c.values, nullptr, c.length);
        continue;
      }
    }
    for (int64_t from = 0; from < c.length; from += kTile) {
      const int64_t rows = std::min(kTile, c.length - from);
      const T* values = c.values + from;
      if (c.validity != nullptr) {
        const int64_t valid = copy_bits(c.validity, c.bit_offset + from, rows, bits);
        if constexpr (Count) n += static_cast<uint64_t>(valid);
      }
      if constexpr (std::is_same_v<T, double>) {
        add(values, bits, rows);  // only chunks with nulls come here
        continue;
      }
      for (int64_t k = 0; k < rows; ++k) tile[k] = static_cast<double>(values[k]);
      if (c.validity == nullptr) {
        if constexpr (Count && std::is_integral_v<T>) {
          for (int64_t k = 0; k < rows; ++k) sum += static_cast<Acc>(values[k]);
        }
      } else {
        // Eight rows per validity byte; a byte of valid rows (nearly all of them, in a column
        // with few nulls) needs no test per row.
        for (int64_t k = 0; k < rows; k += 8) {
          const int64_t end = std::min(rows, k + 8);
          if (bits[k / 8] == 0xFF) {
            if constexpr (Count && std::is_integral_v<T>) {
              for (int64_t j = k; j < end; ++j) sum += static_cast<Acc>(values[j]);
            }
            continue;
          }
          for (int64_t j = k; j < end; ++j) {
            const bool set = (bits[k / 8] >> (j - k)) & 1;
            if (!set) tile[j] = 0.0;
            if constexpr (Count && std::is_integral_v<T>) sum += set ? static_cast<Acc>(values[j]) : Acc{0};
          }
        }
      }
      add(tile, nullptr, rows);
    }
  }
}

// From this many rows, the two sums of mean_var run on two threads, one sum each, both reading
// the rows at about the same pace (so from the same cache lines). Measured: at 2^17 rows no
// gain (85 us either way), at 2^18 136 us instead of 173, at 2^19 210 instead of 316.
inline constexpr int64_t kZscoreSumsSplitRows = int64_t{1} << 18;

// One pass over the valid values (nulls skipped; a NaN is a value and makes both NaN): the mean
// from the sum in the element's own kind (see WideSum), and the double sums the variance uses,
// each added in row order (kernels/row_order_sums.h). For Float32 and Float64 columns the sum in
// the element's own kind is the double sum s1 itself.
// From split_rows rows the sums run on two threads (tests lower it to run them so on any column).
template <class T>
MeanVar mean_var(const NumericView<T>& view, int64_t split_rows = kZscoreSumsSplitRows) {
  using Acc = typename WideSum<T>::type;
  Acc sum = 0;  // integer columns only
  MeanVar out;
  if (view.length >= split_rows && pool_threads() >= 2) {
    parallel_for(2, [&](int64_t task) {
      if (task == 0) {
        const auto add = [&](const double* v, const uint8_t* valid, int64_t n) {
          add_values_in_row_order(out.s1, v, valid, n);
        };
        walk_as_doubles<true>(view, add, sum, out.n);
      } else {
        const auto add = [&](const double* v, const uint8_t* valid, int64_t n) {
          add_squares_in_row_order(out.s2, v, valid, n);
        };
        Acc unused_sum = 0;
        uint64_t unused_n = 0;
        walk_as_doubles<false>(view, add, unused_sum, unused_n);
      }
    });
  } else {
    RowOrderSums sums;
    const auto add = [&](const double* v, const uint8_t* valid, int64_t n) { add_in_row_order(sums, v, valid, n); };
    walk_as_doubles<true>(view, add, sum, out.n);
    out.s1 = sums.s1;
    out.s2 = sums.s2;
  }
  if (out.n > 0) {
    const double total = std::is_integral_v<T> ? static_cast<double>(sum) : out.s1;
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

// The same for doubles, its rows written past the caches (non-temporal stores; AVX2 only, see
// avx2_available()). From kZscoreStreamRows rows, where the column and its result no longer fit
// in the last-level cache together, the stores then skip reading every output line first: at
// 10^7 rows the final pass takes some 3.6 ms instead of 5 to 6.
void standardise_rows_streaming(const double* values, int64_t n, double mean, double sigma, double* out);
inline constexpr int64_t kZscoreStreamRows = int64_t{1} << 21;

// (x - mean) / std for every value against the whole column, one output chunk per input chunk.
// Nulls stay null; with no usable standard deviation (NaN, or below the guard) every row is null.
// The sums run on two threads from sums_split rows, and a chunk's final pass from pass_split
// rows (tests lower both to run them so on any column).
template <class T>
Column zscore(const NumericView<T>& view, uint64_t min_periods, std::string name,
              int64_t sums_split = kZscoreSumsSplitRows, int64_t pass_split = kZscoreSplitRows) {
  const MeanVar stats = mean_var(view, sums_split);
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
      const int parts = c.length >= pass_split && pool_threads() >= 2 ? 2 : 1;
      bool stream = false;
      if constexpr (std::is_same_v<T, double>) stream = c.length >= kZscoreStreamRows && avx2_available();
      out.chunks.push_back(std::make_shared<const OwnedArray>(map_valid_rows(
          c,
          [mean, sigma, stream](const T* in, int64_t n, double* to) {
            if constexpr (std::is_same_v<T, double>) {
              if (stream) return standardise_rows_streaming(in, n, mean, sigma, to);
            }
            standardise_rows(in, n, mean, sigma, to);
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
