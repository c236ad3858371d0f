#include "kernels/moments.h"

#include <cmath>

namespace kestrel {

// Chosen once per process by the loader from what the CPU offers; every variant performs the
// same IEEE operations per row, so they agree bit for bit (contraction into fused multiply-adds
// is off for the whole build). A ThreadSanitizer build has one variant: the loader would run the
// chooser, instrumented, before the sanitizer's runtime is up.
#if defined(KESTREL_ONE_CPU_VARIANT)
#define KESTREL_CPU_VARIANTS
#else
#define KESTREL_CPU_VARIANTS [[gnu::target_clones("avx2", "default")]]
#endif

KESTREL_CPU_VARIANTS void score_block(const SumsBlock& block, BlockScores& out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double m = block.s1[j] / n;
    const double var = block.s2[j] / n - m * m;
    // Both sides are computed and one is kept, so the loop has no branch; the discarded square
    // root of a negative variance is a quiet NaN, never a trap.
    const double root = std::sqrt(var * n / (n - 1.0));
    const double sd = std::isgreater(var, kVarianceEpsilon) ? root : 0.0;
    out.mean[j] = m;
    out.std[j] = sd;
    out.z[j] = (block.x[j] - m) / sd;
  }
}

KESTREL_CPU_VARIANTS void skew_block(const MomentBlock<3>& block, double* out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double m = block.s1[j] / n;
    const double var = block.s2[j] / n - m * m;
    const double sd = std::sqrt(var);
    const double b = m / sd;
    const double a = block.s3[j] / n;
    const double adj = std::sqrt(block.f1[j]) / block.f2[j];
    const double g = a / (sd * (sd * sd)) + b * -3.0 - b * (b * b);
    const double skew = adj * g;
    out[j] = std::isgreater(var, kVarianceEpsilon) ? skew : 0.0;
  }
}

KESTREL_CPU_VARIANTS void kurt_block(const MomentBlock<4>& block, double* out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double m = block.s1[j] / n;
    const double var = block.s2[j] / n - m * m;
    const double r = 1.0 / block.f1[j];
    const double k = block.f2[j];
    const double u = m * m / var;
    const double p = (block.s4[j] / n + (m * -4.0) * (block.s3[j] / n)) / (var * var);
    const double g = (u * u) * 3.0 + (u * 6.0 + p);
    const double kurt = r * (g * k - block.f3[j]);
    out[j] = std::isgreater(var, kVarianceEpsilon) ? kurt : 0.0;
  }
}

}  // namespace kestrel
