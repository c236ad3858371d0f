// The z-score's final pass, in the CPU variants of kernels/cpu_variants.h: with AVX2 the division,
// which dominates the pass when the column is in cache, runs four rows at a time instead of two.
// Each row's subtraction and division are the same IEEE operations in every variant.
#include "kernels/zscore.h"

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

}  // namespace kestrel
