// The z-score's row loops, in the CPU variants of kernels/cpu_variants.h. Each lane adds its rows
// in row order, so every variant (and the one-row-at-a-time adds of ValueLanes::add and
// DeviationLanes::add) gives the same bits.
#include "kernels/zscore.h"

#include <immintrin.h>

#include <cstdint>

#include "kernels/cpu_variants.h"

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

template <class T>
inline void values_by_lanes(ValueLanes& lanes, int64_t pos, const T* __restrict v, int64_t n) {
  const int64_t counted = static_cast<int64_t>(lanes.count);
  by_lanes(
      lanes, pos, n, [v](int64_t i) { return static_cast<double>(v[i]); },
      [&lanes, v](int64_t from, int64_t to) {
        double sum[kLanes], lo[kLanes], hi[kLanes];
        for (int j = 0; j < kLanes; ++j) {
          sum[j] = lanes.sum[j];
          lo[j] = lanes.lo[j];
          hi[j] = lanes.hi[j];
        }
        for (int64_t i = from; i < to; i += kLanes) {
          for (int j = 0; j < kLanes; ++j) {
            const double x = static_cast<double>(v[i + j]);
            sum[j] += x;
            lo[j] = x < lo[j] ? x : lo[j];
            hi[j] = x > hi[j] ? x : hi[j];
          }
        }
        for (int j = 0; j < kLanes; ++j) {
          lanes.sum[j] = sum[j];
          lanes.lo[j] = lo[j];
          lanes.hi[j] = hi[j];
        }
      });
  lanes.count = static_cast<uint64_t>(counted + n);  // add() counted the edge rows once more
}

template <class T, class Deviation>
inline void deviations_by_lanes(DeviationLanes& lanes, int64_t pos, const T* __restrict v, int64_t n,
                                Deviation deviation) {
  by_lanes(
      lanes, pos, n, [v, deviation](int64_t i) { return deviation(v[i]); },
      [&lanes, v, deviation](int64_t from, int64_t to) {
        double sum[kLanes], squares[kLanes];
        for (int j = 0; j < kLanes; ++j) {
          sum[j] = lanes.sum[j];
          squares[j] = lanes.squares[j];
        }
        for (int64_t i = from; i < to; i += kLanes) {
          for (int j = 0; j < kLanes; ++j) {
            const double d = deviation(v[i + j]);
            sum[j] += d;
            squares[j] += d * d;
          }
        }
        for (int j = 0; j < kLanes; ++j) {
          lanes.sum[j] = sum[j];
          lanes.squares[j] = squares[j];
        }
      });
}

template <class T, class Deviation>
inline void standardise(const T* __restrict values, int64_t n, double shift, double sigma, double* __restrict out,
                        Deviation deviation) {
  for (int64_t i = 0; i < n; ++i) out[i] = (deviation(values[i]) - shift) / sigma;
}

}  // namespace

KESTREL_CPU_VARIANTS void add_values(ValueLanes& lanes, int64_t pos, const double* values, int64_t n) {
  values_by_lanes(lanes, pos, values, n);
}
KESTREL_CPU_VARIANTS void add_values(ValueLanes& lanes, int64_t pos, const float* values, int64_t n) {
  values_by_lanes(lanes, pos, values, n);
}
KESTREL_CPU_VARIANTS void add_deviations(DeviationLanes& lanes, int64_t pos, const double* values, int64_t n,
                                         double centre) {
  deviations_by_lanes(lanes, pos, values, n, [centre](double x) { return x - centre; });
}
KESTREL_CPU_VARIANTS void add_deviations(DeviationLanes& lanes, int64_t pos, const float* values, int64_t n,
                                         double centre) {
  deviations_by_lanes(lanes, pos, values, n, [centre](float x) { return static_cast<double>(x) - centre; });
}
KESTREL_CPU_VARIANTS void add_deviations(DeviationLanes& lanes, int64_t pos, const int32_t* values, int64_t n,
                                         const IntDeviation& d) {
  // An Int32 column's range always fits 63 bits.
  const int64_t c = d.centre;
  deviations_by_lanes(lanes, pos, values, n, [c](int32_t x) { return static_cast<double>(int64_t{x} - c); });
}
KESTREL_CPU_VARIANTS void add_deviations(DeviationLanes& lanes, int64_t pos, const int64_t* values, int64_t n,
                                         const IntDeviation& d) {
  if (d.wide) {
    const double c = d.centre_as_double;
    deviations_by_lanes(lanes, pos, values, n, [c](int64_t x) { return static_cast<double>(x) - c; });
  } else {
    const auto c = static_cast<uint64_t>(d.centre);
    deviations_by_lanes(lanes, pos, values, n, [c](int64_t x) {
      return static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(x) - c));
    });
  }
}

KESTREL_CPU_VARIANTS void standardise_rows(const double* values, int64_t n, const ColumnMoments& m, double* out) {
  const double c = m.centre;
  standardise(values, n, m.shift, m.sigma, out, [c](double x) { return x - c; });
}
KESTREL_CPU_VARIANTS void standardise_rows(const float* values, int64_t n, const ColumnMoments& m, double* out) {
  const double c = m.centre;
  standardise(values, n, m.shift, m.sigma, out, [c](float x) { return static_cast<double>(x) - c; });
}
KESTREL_CPU_VARIANTS void standardise_rows(const int32_t* values, int64_t n, const ColumnMoments& m, double* out) {
  const int64_t c = m.int_centre.centre;
  standardise(values, n, m.shift, m.sigma, out, [c](int32_t x) { return static_cast<double>(int64_t{x} - c); });
}
KESTREL_CPU_VARIANTS void standardise_rows(const int64_t* values, int64_t n, const ColumnMoments& m, double* out) {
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
  const auto one = [&](int64_t i) { out[i] = ((values[i] - centre) - shift) / sigma; };
  int64_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(out + i) % 32 != 0; ++i) one(i);
  const __m256d c = _mm256_set1_pd(centre);
  const __m256d h = _mm256_set1_pd(shift);
  const __m256d s = _mm256_set1_pd(sigma);
  for (; i + 4 <= n; i += 4) {
    const __m256d d = _mm256_sub_pd(_mm256_sub_pd(_mm256_loadu_pd(values + i), c), h);
    _mm256_stream_pd(out + i, _mm256_div_pd(d, s));
  }
  for (; i < n; ++i) one(i);
  _mm_sfence();  // the streamed rows are visible before the result is handed on
}

}  // namespace kestrel
