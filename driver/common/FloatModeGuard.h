// Sets flush-to-zero and round-to-nearest for the DSP units and gives the caller its MXCSR back
// on every path. Denormals-are-zero and the exception masks stay as found. An MXCSR write
// serialises the FPU and costs as much as converting a short block, so a caller already in this
// mode (an outer pass that set it) pays only the read, and its mode is still its own on return.
#pragma once

#include <xmmintrin.h>

class FloatModeGuard {
 public:
  static constexpr unsigned kFlushToZero = 1u << 15;
  static constexpr unsigned kRoundingMask = 3u << 13;

  FloatModeGuard() : m_Saved(_mm_getcsr()), m_Changed(ForTheUnits(m_Saved) != m_Saved) {
    if (m_Changed) _mm_setcsr(ForTheUnits(m_Saved));
  }
  ~FloatModeGuard() {
    if (m_Changed) _mm_setcsr(m_Saved);
  }
  FloatModeGuard(const FloatModeGuard&) = delete;
  FloatModeGuard& operator=(const FloatModeGuard&) = delete;

 private:
  static constexpr unsigned ForTheUnits(unsigned mode) { return (mode | kFlushToZero) & ~kRoundingMask; }

  unsigned m_Saved;
  bool m_Changed;
};
