// The real transform behind the FFT and FIR primitives: a pair of FFTW plans over buffers of
// the primitives' own memory. Plans are made (and destroyed) under one process-wide lock,
// since the FFTW planner is not thread-safe; executing them on their own buffers is.
#pragma once

#include <fftw3.h>

namespace ipp_internal {

struct RealTransform {
  int points = 0;
  float* real = nullptr;              // points floats
  fftwf_complex* spectrum = nullptr;  // points / 2 + 1 bins
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;
};

// False when memory or a plan cannot be had; what was obtained is released.
bool CreateRealTransform(RealTransform* transform, int points);
void DestroyRealTransform(RealTransform* transform);

// real -> spectrum, and spectrum -> real (unscaled; the spectrum is overwritten).
inline void Forward(const RealTransform& t) { fftwf_execute_dft_r2c(t.forward, t.real, t.spectrum); }
inline void Inverse(const RealTransform& t) { fftwf_execute_dft_c2r(t.inverse, t.spectrum, t.real); }

}  // namespace ipp_internal
