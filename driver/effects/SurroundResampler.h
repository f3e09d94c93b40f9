// SurroundResampler: brings one channel between the stream rate and the surround engine's
// internal rate by an integer ratio of 1 or 2, with zero-phase third-order low-pass filters
// (one for each direction). Created at the host's set-up (PASSIVE_LEVEL); Decimate and
// Interpolate run at DISPATCH_LEVEL and allocate nothing.
#pragma once

#include <ipps.h>
#include <wdm.h>

constexpr ULONG kZeroPhaseOverlap = 64;
constexpr ULONG kSurroundResamplerWork = 4096;
constexpr ULONG kSurroundMaxRatio = 2;
// The most channels one *Channels call takes: the eight inputs of the surround engine.
constexpr ULONG kSurroundResamplerChannels = 8;

// Forward IIR written behind a 64-sample overlap, then the window filtered again backwards;
// the output is 64 samples late. Both states carry across blocks.
class ZeroPhaseIir {
 public:
  // taps: b0..b3 then a0..a3.
  bool Init(const float* taps);
  void Release();
  // n samples in, n out; work holds 2 x (64 + n) floats.
  void Filter(const float* in, float* out, ULONG n, float* work);
  // Filter for each of channels (at most 8) filters, their IIRs run side by side: each channel
  // gets the bits Filter gives it.
  static void FilterChannels(ZeroPhaseIir* const* filters, const float* const* in, float* const* out, ULONG n,
                             float* const* work, ULONG channels);

 private:
  IppsIIRState_32f* m_Forward = nullptr;
  IppsIIRState_32f* m_Backward = nullptr;
  float m_Overlap[kZeroPhaseOverlap] = {};
};

class SurroundResampler {
 public:
  // The low-pass coefficients (b0..b3, a0..a3) of a ratio; null above 2.
  static const float* Coefficients(ULONG ratio);

  // false for a ratio without coefficients or without memory (what was obtained is released).
  bool Init(ULONG ratio);
  void Release();
  // Low-pass, then every ratio-th sample: inLength in, inLength / ratio out.
  void Decimate(const float* in, ULONG inLength, float* out);
  // ratio - 1 zeros after each sample, low-pass, times ratio: inLength in, inLength x ratio out.
  void Interpolate(const float* in, ULONG inLength, float* out);
  // Decimate or Interpolate of resamplers[0..channels) (at most 8, all of one ratio) at once.
  static void DecimateChannels(SurroundResampler* resamplers, const float* const* in, ULONG inLength, float* const* out,
                               ULONG channels);
  static void InterpolateChannels(SurroundResampler* resamplers, const float* const* in, ULONG inLength,
                                  float* const* out, ULONG channels);

 private:
  ULONG m_Ratio = 0;
  int m_DownPhase = 0;
  ZeroPhaseIir m_DecimationFilter;
  ZeroPhaseIir m_InterpolationFilter;
  float* m_Work = nullptr;
};
