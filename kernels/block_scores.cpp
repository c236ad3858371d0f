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

}  // namespace kestrel
