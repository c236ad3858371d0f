// The one way a kernel is built in several CPU variants: KESTREL_CPU_VARIANTS before a function
// definition makes an AVX2 copy beside the default one, chosen once per process by the loader
// from what the CPU offers. Every variant performs the same IEEE operations per row (contraction
// into fused multiply-adds is off for the whole build), so they agree bit for bit. A
// ThreadSanitizer build has one variant: the loader would run the chooser, instrumented, before
// the sanitizer's runtime is up.
#pragma once

#if defined(KESTREL_ONE_CPU_VARIANT)
#define KESTREL_CPU_VARIANTS
#else
#define KESTREL_CPU_VARIANTS [[gnu::target_clones("avx2", "default")]]
#endif

// A kernel whose faster form has no portable spelling (a non-temporal store) is written twice:
// the portable function, and one marked KESTREL_AVX2 that the caller picks, once per call, when
// avx2_available(). With one variant only the portable function runs.
#define KESTREL_AVX2 [[gnu::target("avx2")]]

inline bool avx2_available() {
#if defined(KESTREL_ONE_CPU_VARIANT)
  return false;
#else
  return __builtin_cpu_supports("avx2");
#endif
}
