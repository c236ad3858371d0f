#include "kernels/moments.h"

#include <cmath>

#include "kernels/cpu_variants.h"

namespace kestrel {

KESTREL_CPU_VARIANTS void score_block(const SumsBlock& block, BlockScores& out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double m = block.s1[j] / n;
    const double var = block.s2[j] / n - m * m;
    // Both sides are computed and one is kept, so the loop has no branch; the discarded square
    // root of a negative variance is a quiet NaN, never a trap. A NaN variance (the window holds
    // a NaN or an infinity) is not flat and keeps its NaN.
    const double root = std::sqrt(var * n / (n - 1.0));
    const double sd = flat_variance(var, m, n, block.passed[j]) ? 0.0 : root;
    out.mean[j] = m;
    out.std[j] = sd;
    out.z[j] = (block.x[j] - m) / sd;
  }
}

// The central moments of a window from its sums about the reference r, with d = mean - r:
// m2 = T2/n - d^2, m3 = T3/n - d (3 T2/n - 2 d^2), m4 = T4/n - d (4 T3/n - d (6 T2/n - 3 d^2)).
//
// The bias corrections' integer factors are products of two whole numbers below 2^53, each
// rounded once, so they equal the exact integer products converted to double (n^2 - 1 is
// formed as (n - 1)(n + 1) for that reason). Rows with too few values for them have no result.

KESTREL_CPU_VARIANTS void skew_block(const MomentBlock<3>& block, double* out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double d = block.t1[j] / n;
    const double a2 = block.t2[j] / n;
    const double a3 = block.t3[j] / n;
    const double m2 = a2 - d * d;
    const double m3 = a3 - d * (3.0 * a2 - 2.0 * (d * d));
    const double adj = std::sqrt((n - 1.0) * n) / (n - 2.0);
    const double skew = adj * (m3 / (m2 * std::sqrt(m2)));
    out[j] = flat_variance(m2, d, n, block.passed[j]) ? 0.0 : skew;
  }
}

KESTREL_CPU_VARIANTS void kurt_block(const MomentBlock<4>& block, double* out) {
  const int count = block.count;
  for (int j = 0; j < count; ++j) {
    const double n = block.n[j];
    const double d = block.t1[j] / n;
    const double a2 = block.t2[j] / n;
    const double a3 = block.t3[j] / n;
    const double a4 = block.t4[j] / n;
    const double m2 = a2 - d * d;
    const double m4 = a4 - d * (4.0 * a3 - d * (6.0 * a2 - 3.0 * (d * d)));
    const double g = m4 / (m2 * m2);
    const double kurt = (g * ((n - 1.0) * (n + 1.0)) - (3.0 * (n - 1.0)) * (n - 1.0)) / ((n - 2.0) * (n - 3.0));
    out[j] = flat_variance(m2, d, n, block.passed[j]) ? 0.0 : kurt;
  }
}

}  // namespace kestrel
