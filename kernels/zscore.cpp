// The z-score's row loops, in the CPU variants of kernels/cpu_variants.h. Each lane adds its rows
// in row order, so every variant (and the one-row-at-a-time adds of ValueLanes::add and
// DeviationLanes::add) gives the same bits.
#include "kernels/zscore.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/cpu_variants.h"

// The vector helpers below pass 32-byte vectors by value between inlined functions of one file;
// the warning that the default variant would pass them differently from the AVX one concerns
// calls across files, which there are none of.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace kestrel {
namespace {

// Rows up to the next lane boundary one at a time, then sixteen a step, then the rest.
template <class Lanes, class Value, class Step>
inline void by_lanes(Lanes& lanes, int64_t pos, int64_t n, Value&& value, Step&& step) {
  int64_t i = 0;
  for (; i < n && (pos + i) % kLanes != 0; ++i) lanes.add(pos + i, value(i));
  const int64_t body = i + (n - i) / kLanes * kLanes;
  step(i, body);
  for (i = body; i < n; ++i) lanes.add(pos + i, value(i));
}

// Four lanes in one vector; sixteen lanes are four of them. The compiler lowers the vectors to
// the target's registers (two halves each without AVX).
using Vec4 = double __attribute__((vector_size(32)));
using Int4 = int64_t __attribute__((vector_size(32)));

inline Vec4 load4(const double* p) {
  Vec4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Vec4 load4(const float* p) {
  float __attribute__((vector_size(16))) v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_convertvector(v, Vec4);
}
inline auto load4_int(const int32_t* p) {
  int32_t __attribute__((vector_size(16))) v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline Int4 load4_int(const int64_t* p) {
  Int4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls fn(k, rows) for the groups of four rows of [from, to), kLanes rows a step (from and to on
// lane boundaries): `rows` points at a group's first row, k numbers the vector of lanes it goes to.
template <class T, class Fn>
inline void by_fours(const T* __restrict v, int64_t from, int64_t to, Fn&& fn) {
  for (int64_t i = from; i < to; i += kLanes) {
    for (int k = 0; k < kLanes / 4; ++k) fn(k, v + i + 4 * k);
  }
}

struct Quad {
  Vec4 v[kLanes / 4];
  void load(const double* lanes) { std::memcpy(v, lanes, sizeof v); }
  void store(double* lanes) const { std::memcpy(lanes, v, sizeof v); }
};

template <class T>
inline void values_by_lanes(ValueLanes& lanes, int64_t pos, const T* __restrict v, int64_t n) {
  const uint64_t counted = lanes.count;
  by_lanes(
      lanes, pos, n, [v](int64_t i) { return static_cast<double>(v[i]); },
      [&lanes, v](int64_t from, int64_t to) {
        Quad sum, lo, hi;
        sum.load(lanes.sum);
        lo.load(lanes.lo);
        hi.load(lanes.hi);
        by_fours(v, from, to, [&](int k, const T* rows) {
          const Vec4 x = load4(rows);
          sum.v[k] += x;
          lo.v[k] = x < lo.v[k] ? x : lo.v[k];
          hi.v[k] = x > hi.v[k] ? x : hi.v[k];
        });
        sum.store(lanes.sum);
        lo.store(lanes.lo);
        hi.store(lanes.hi);
      });
  lanes.count = counted + static_cast<uint64_t>(n);  // add() also counted the rows it took
}

// Deviations four at a time: deviation4(pointer to four rows) gives their four deviations.
template <class T, class Deviation, class Deviation4>
inline void deviations_by_lanes(DeviationLanes& lanes, int64_t pos, const T* __restrict v, int64_t n,
                                const Deviation& deviation, const Deviation4& deviation4) {
  by_lanes(
      lanes, pos, n, [v, &deviation](int64_t i) { return deviation(v[i]); },
      [&lanes, v, &deviation4](int64_t from, int64_t to) {
        Quad sum, squares;
        sum.load(lanes.sum);
        squares.load(lanes.squares);
        by_fours(v, from, to, [&](int k, const T* rows) {
          const Vec4 d = deviation4(rows);
          sum.v[k] += d;
          squares.v[k] += d * d;
        });
        sum.store(lanes.sum);
        squares.store(lanes.squares);
      });
}

template <class T, class Deviation>
inline void standardise(const T* __restrict values, int64_t n, double shift, double sigma, double* __restrict out,
                        Deviation deviation) {
  const double scale = 1.0 / sigma;
  for (int64_t i = 0; i < n; ++i) out[i] = (deviation(values[i]) - shift) * scale;
}

}  // namespace

KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_values(ValueLanes& lanes, int64_t pos, const double* values, int64_t n) {
  values_by_lanes(lanes, pos, values, n);
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_values(ValueLanes& lanes, int64_t pos, const float* values, int64_t n) {
  values_by_lanes(lanes, pos, values, n);
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_deviations(DeviationLanes& lanes, int64_t pos, const double* values,
                                                           int64_t n, double centre) {
  const Vec4 c = {centre, centre, centre, centre};
  deviations_by_lanes(
      lanes, pos, values, n, [centre](double x) { return x - centre; }, [c](const double* p) { return load4(p) - c; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_deviations(DeviationLanes& lanes, int64_t pos, const float* values,
                                                           int64_t n, double centre) {
  const Vec4 c = {centre, centre, centre, centre};
  deviations_by_lanes(
      lanes, pos, values, n, [centre](float x) { return static_cast<double>(x) - centre; },
      [c](const float* p) { return load4(p) - c; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_deviations(DeviationLanes& lanes, int64_t pos, const int32_t* values,
                                                           int64_t n, const IntDeviation& d) {
  // Int32 values and their centre are exact as doubles, and so is their difference (below 2^33).
  const double c = d.centre_as_double;
  const Vec4 c4 = {c, c, c, c};
  deviations_by_lanes(
      lanes, pos, values, n, [c](int32_t x) { return static_cast<double>(x) - c; },
      [c4](const int32_t* p) { return __builtin_convertvector(load4_int(p), Vec4) - c4; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void add_deviations(DeviationLanes& lanes, int64_t pos, const int64_t* values,
                                                           int64_t n, const IntDeviation& d) {
  if (d.wide) {
    const double c = d.centre_as_double;
    const Vec4 c4 = {c, c, c, c};
    deviations_by_lanes(
        lanes, pos, values, n, [c](int64_t x) { return static_cast<double>(x) - c; },
        [c4](const int64_t* p) { return __builtin_convertvector(load4_int(p), Vec4) - c4; });
  } else {
    // The difference wraps in unsigned arithmetic and is exact as a signed value.
    const auto c = static_cast<uint64_t>(d.centre);
    using UInt4 = uint64_t __attribute__((vector_size(32)));
    const UInt4 c4 = {c, c, c, c};
    deviations_by_lanes(
        lanes, pos, values, n,
        [c](int64_t x) { return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(x) - c)); },
        [c4](const int64_t* p) {
          return __builtin_convertvector(reinterpret_cast<Int4>(reinterpret_cast<UInt4>(load4_int(p)) - c4), Vec4);
        });
  }
}

KESTREL_CPU_VARIANTS [[gnu::flatten]] void standardise_rows(const double* values, int64_t n, const ColumnMoments& m, double* out) {
  const double c = m.centre;
  standardise(values, n, m.shift, m.sigma, out, [c](double x) { return x - c; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void standardise_rows(const float* values, int64_t n, const ColumnMoments& m, double* out) {
  const double c = m.centre;
  standardise(values, n, m.shift, m.sigma, out, [c](float x) { return static_cast<double>(x) - c; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void standardise_rows(const int32_t* values, int64_t n, const ColumnMoments& m,
                                                             double* out) {
  const double c = m.int_centre.centre_as_double;  // exact differences, as in add_deviations
  standardise(values, n, m.shift, m.sigma, out, [c](int32_t x) { return static_cast<double>(x) - c; });
}
KESTREL_CPU_VARIANTS [[gnu::flatten]] void standardise_rows(const int64_t* values, int64_t n, const ColumnMoments& m, double* out) {
  const IntDeviation d = m.int_centre;
  if (d.wide) {
    const double c = d.centre_as_double;
    standardise(values, n, m.shift, m.sigma, out, [c](int64_t x) { return static_cast<double>(x) - c; });
  } else {
    const auto c = static_cast<uint64_t>(d.centre);
    standardise(values, n, m.shift, m.sigma, out, [c](int64_t x) {
      return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(x) - c));
    });
  }
}

KESTREL_AVX2 void standardise_rows_streaming(const double* values, int64_t n, const ColumnMoments& m, double* out) {
  const double centre = m.centre, shift = m.shift, sigma = m.sigma;
  const double scale = 1.0 / sigma;
  const auto one = [&](int64_t i) { out[i] = ((values[i] - centre) - shift) * scale; };
  int64_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(out + i) % 32 != 0; ++i) one(i);
  const __m256d c = _mm256_set1_pd(centre);
  const __m256d h = _mm256_set1_pd(shift);
  const __m256d s = _mm256_set1_pd(scale);
  for (; i + 4 <= n; i += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(values + i), c), h);
    _mm256_stream_pd(out + i, _mm256_mul_pd(d, s));
  }
  for (; i < n; ++i) one(i);
  _mm_sfence();  // the streamed rows are visible before the result is handed on
}

}  // namespace kestrel
