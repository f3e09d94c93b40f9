// Run-time choice of vector width: a kernel marked IPP_VECTOR_KERNEL is compiled for the
// x86-64 baseline (SSE2) and for AVX2, and the loader picks the AVX2 copy on a CPU that has it.
// Only the width changes: no FMA, so every copy rounds as the plain loop does.
#pragma once

// A kernel written with AVX2-only instructions is marked IPP_AVX2 and called only when
// HasAvx2() holds.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define IPP_VECTOR_KERNEL __attribute__((target_clones("avx2", "default"), noinline))
#else
#define IPP_VECTOR_KERNEL
#endif
#define IPP_AVX2 __attribute__((target("avx2")))

namespace ipp_internal {

inline bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

}  // namespace ipp_internal
