// Sets flush-to-zero and round-to-nearest for the DSP units and restores the caller's MXCSR
// on every path. Denormals-are-zero and the exception masks stay as found.
#pragma once

#include <xmmintrin.h>

class FloatModeGuard {
 public:
  static constexpr unsigned kFlushToZero = 1u << 15;
  static constexpr unsigned kRoundingMask = 3u << 13;

  FloatModeGuard() : m_Saved(_mm_getcsr()) { _mm_setcsr((m_Saved | kFlushToZero) & ~kRoundingMask); }
  ~FloatModeGuard() { _mm_setcsr(m_Saved); }
  FloatModeGuard(const FloatModeGuard&) = delete;
  FloatModeGuard& operator=(const FloatModeGuard&) = delete;

 private:
  unsigned m_Saved;
};
