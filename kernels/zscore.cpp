// The z-score's final pass, in the CPU variants of kernels/cpu_variants.h: with AVX2 the division,
// which dominates the pass when the column is in cache, runs four rows at a time instead of two.
// Each row's subtraction and division are the same IEEE operations in every variant.
#include "kernels/zscore.h"

#include <immintrin.h>

#include <cstdint>

#include "kernels/cpu_variants.h"

namespace kestrel {
namespace {

template <class T>
inline void standardise(const T* __restrict values, int64_t n, double mean, double sigma, double* __restrict out) {
  for (int64_t i = 0; i < n; ++i) out[i] = (static_cast<double>(values[i]) - mean) / sigma;
}

}  // namespace

KESTREL_CPU_VARIANTS void standardise_rows(const double* values, int64_t n, double mean, double sigma, double* out) {
  standardise(values, n, mean, sigma, out);
}
KESTREL_CPU_VARIANTS void standardise_rows(const float* values, int64_t n, double mean, double sigma, double* out) {
  standardise(values, n, mean, sigma, out);
}
KESTREL_CPU_VARIANTS void standardise_rows(const int32_t* values, int64_t n, double mean, double sigma, double* out) {
  standardise(values, n, mean, sigma, out);
}
KESTREL_CPU_VARIANTS void standardise_rows(const int64_t* values, int64_t n, double mean, double sigma, double* out) {
  standardise(values, n, mean, sigma, out);
}

KESTREL_AVX2 void standardise_rows_streaming(const double* values, int64_t n, double mean, double sigma, double* out) {
  int64_t i = 0;
  for (; i < n && reinterpret_cast<uintptr_t>(out + i) % 32 != 0; ++i) out[i] = (values[i] - mean) / sigma;
  const __m256d m = _mm256_set1_pd(mean);
  const __m256d s = _mm256_set1_pd(sigma);
  for (; i + 4 <= n; i += 4) _mm256_stream_pd(out + i, _mm256_div_pd(_mm256_sub_pd(_mm256_loadu_pd(values + i), m), s));
  for (; i < n; ++i) out[i] = (values[i] - mean) / sigma;
  _mm_sfence();  // the streamed rows are visible before the result is handed on
}

}  // namespace kestrel
