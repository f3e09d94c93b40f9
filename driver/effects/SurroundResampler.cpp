/*
 * Resamples planar channels by an integer ratio of 1 or 2 around a zero-phase IIR. Decimation
 * filters the block and keeps every ratio-th sample; interpolation inserts zeros, filters, and
 * scales back by the ratio. ZeroPhaseIir runs a forward IIR behind a carried 64-sample overlap,
 * flips the window, filters it backwards and flips it again, so each block's output starts with
 * the previous block's overlap. Each resampler owns one work buffer holding the filtered or spread
 * block followed by the filter's two windows. Single-channel calls go through the multi-channel
 * ones with a count of 1.
 */
#include "effects/SurroundResampler.h"

namespace {

// Filter order passed to IPP: each table holds four b and then four a taps.
constexpr int kOrder = 3;

// Cut-off at a quarter of the sampling rate (ratio 1) and at a sixth (ratio 2).
constexpr float kRatio1[8] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6, 1.0f, 0.0f, 1.0f / 3, 0.0f};
constexpr float kRatio2[8] = {0.0638559f, 0.1915678f,  0.1915678f, 0.0638559f,
                              1.0f,       -0.9657797f, 0.5826442f, -0.1060171f};

}  // namespace

bool ZeroPhaseIir::Init(const float* taps) {
  PAGED_CODE();
  // A null delay line starts each state at zero. If the second allocation fails, the first stays
  // set and SurroundResampler::Init frees it through Release.
  return ippsIIRInitAlloc_32f(&m_Forward, taps, kOrder, nullptr) == ippStsNoErr &&
         ippsIIRInitAlloc_32f(&m_Backward, taps, kOrder, nullptr) == ippStsNoErr;
}

// The null checks let Release run after a partial or failed Init, and resetting the pointers makes
// a second call harmless.
void ZeroPhaseIir::Release() {
  if (m_Forward != nullptr) ippsIIRFree_32f(m_Forward);
  if (m_Backward != nullptr) ippsIIRFree_32f(m_Backward);
  m_Forward = nullptr;
  m_Backward = nullptr;
}

void ZeroPhaseIir::Filter(const float* in, float* out, ULONG n, float* work) {
  ZeroPhaseIir* self = this;
  FilterChannels(&self, &in, &out, n, &work, 1);
}

void ZeroPhaseIir::FilterChannels(ZeroPhaseIir* const* filters, const float* const* in, float* const* out, ULONG n,
                                  float* const* work, ULONG channels) {
  NT_ASSERT(channels <= kSurroundResamplerChannels);
  // Example: n = 512 gives a 576-sample window, so work[c] must hold 1152 floats: the forward
  // window followed by its reversed copy.
  const int window = static_cast<int>(kZeroPhaseOverlap + n);
  const int count = static_cast<int>(channels);
  float* forward[kSurroundResamplerChannels] = {};
  float* fresh[kSurroundResamplerChannels] = {};
  float* reversed[kSurroundResamplerChannels] = {};
  IppsIIRState_32f* forwardStates[kSurroundResamplerChannels] = {};
  IppsIIRState_32f* backwardStates[kSurroundResamplerChannels] = {};
  for (ULONG c = 0; c < channels; ++c) {
    forward[c] = work[c];
    fresh[c] = work[c] + kZeroPhaseOverlap;
    reversed[c] = work[c] + window;
    forwardStates[c] = filters[c]->m_Forward;
    backwardStates[c] = filters[c]->m_Backward;
    // The previous block's last 64 forward outputs lead the window, so the backward pass sees them
    // again.
    ippsCopy_32f(filters[c]->m_Overlap, forward[c], kZeroPhaseOverlap);
  }
  // The forward states advance by the n new samples only.
  ippsIIRChannels_32f(in, fresh, static_cast<int>(n), forwardStates, count);
  for (ULONG c = 0; c < channels; ++c) {
    ippsFlip_32f(forward[c], reversed[c], window);
    // This is saved before the backward pass, which later writes back into forward[c]. The last 64
    // forward samples (indices n to n + 63) become the next overlap.
    ippsCopy_32f(forward[c] + n, filters[c]->m_Overlap, kZeroPhaseOverlap);
  }
  // Runs over the whole window in place; the backward states carry from call to call.
  ippsIIRChannels_32f(reversed, reversed, window, backwardStates, count);
  for (ULONG c = 0; c < channels; ++c) {
    ippsFlip_32f(reversed[c], forward[c], window);
    // Only the first n samples of the re-flipped window leave, old overlap first, which is where
    // the 64-sample lateness comes from.
    ippsCopy_32f(forward[c], out[c], static_cast<int>(n));
  }
}

// Any ratio other than 1 or 2, including 0, has no table.
const float* SurroundResampler::Coefficients(ULONG ratio) {
  if (ratio == 1) return kRatio1;
  return ratio == 2 ? kRatio2 : nullptr;
}

bool SurroundResampler::Init(ULONG ratio) {
  PAGED_CODE();
  const float* taps = Coefficients(ratio);
  if (taps == nullptr) return false;
  m_Ratio = ratio;
  // The phase is reset so that decimation restarts on the first sample of the next block.
  m_DownPhase = 0;
  m_Work = ippsMalloc_32f(kSurroundResamplerWork);
  if (m_Work != nullptr && m_DecimationFilter.Init(taps) && m_InterpolationFilter.Init(taps)) return true;
  Release();
  return false;
}

void SurroundResampler::Release() {
  m_DecimationFilter.Release();
  m_InterpolationFilter.Release();
  ippsFree(m_Work);
  m_Work = nullptr;
}

void SurroundResampler::Decimate(const float* in, ULONG inLength, float* out) {
  DecimateChannels(this, &in, inLength, &out, 1);
}

void SurroundResampler::Interpolate(const float* in, ULONG inLength, float* out) {
  InterpolateChannels(this, &in, inLength, &out, 1);
}

void SurroundResampler::DecimateChannels(SurroundResampler* resamplers, const float* const* in, ULONG inLength,
                                         float* const* out, ULONG channels) {
  NT_ASSERT(channels <= kSurroundResamplerChannels);
  ZeroPhaseIir* filters[kSurroundResamplerChannels] = {};
  float* filtered[kSurroundResamplerChannels] = {};
  float* work[kSurroundResamplerChannels] = {};
  for (ULONG c = 0; c < channels; ++c) {
    filters[c] = &resamplers[c].m_DecimationFilter;
    filtered[c] = resamplers[c].m_Work;
    // Layout of m_Work: the filtered block in [0, inLength), then the filter's 2 x (64 + inLength)
    // window floats. So 3 x inLength + 128 must fit the 4096 floats; inLength 1024 needs 3200.
    work[c] = resamplers[c].m_Work + inLength;
  }
  ZeroPhaseIir::FilterChannels(filters, in, filtered, inLength, work, channels);
  for (ULONG c = 0; c < channels; ++c) {
    SurroundResampler& r = resamplers[c];
    int produced = 0;
    // m_DownPhase carries across calls, so a block length not divisible by the ratio still keeps
    // every ratio-th sample of the continuous stream. Example: inLength 1024 at ratio 2 gives 512.
    ippsSampleDown_32f(filtered[c], static_cast<int>(inLength), out[c], &produced, static_cast<int>(r.m_Ratio),
                       &r.m_DownPhase);
  }
}

void SurroundResampler::InterpolateChannels(SurroundResampler* resamplers, const float* const* in, ULONG inLength,
                                            float* const* out, ULONG channels) {
  NT_ASSERT(channels <= kSurroundResamplerChannels);
  // The first resampler's ratio is used for every channel, so all of them must share it.
  const ULONG ratio = channels > 0 ? resamplers[0].m_Ratio : 1;
  const ULONG spreadLength = inLength * ratio;
  ZeroPhaseIir* filters[kSurroundResamplerChannels] = {};
  float* spread[kSurroundResamplerChannels] = {};
  float* work[kSurroundResamplerChannels] = {};
  for (ULONG c = 0; c < channels; ++c) {
    filters[c] = &resamplers[c].m_InterpolationFilter;
    spread[c] = resamplers[c].m_Work;
    // spread takes inLength x ratio floats and the filter's windows follow it. Example: 512 in at
    // ratio 2 needs 1024 + 2 x 1088 = 3200 floats.
    work[c] = resamplers[c].m_Work + spreadLength;
    int produced = 0;
    // The phase restarts at 0 on each call, so every input sample lands at a multiple of the ratio
    // with ratio - 1 zeros after it.
    int phase = 0;
    ippsSampleUp_32f(in[c], static_cast<int>(inLength), spread[c], &produced, static_cast<int>(ratio), &phase);
  }
  ZeroPhaseIir::FilterChannels(filters, spread, out, spreadLength, work, channels);
  // Zero insertion lowers the level by the ratio; this multiplication restores it after the
  // low-pass.
  for (ULONG c = 0; c < channels; ++c)
    ippsMulC_32f_I(static_cast<float>(ratio), out[c], static_cast<int>(spreadLength));
}
