/*
 * Pans the seven main channels between reference speakers. SetChannelPosition stores a position
 * and writes the new route into m_Pending; the next block crossfades from m_Current to m_Pending
 * and then adopts it. Each channel goes to the references just below and just above its angle,
 * with shares sqrt(1 - t) and sqrt(t) times the distance gain. Process reorders wave channels
 * around each mix, so input and output may alias.
 */
#include "effects/SpeakerShiftPanner.h"

#include <ipps.h>

#include <new>

#include "effects/AngleWrap.h"
#include "effects/FastSqrtF.h"

namespace {

constexpr float kReferenceAngles[SpeakerShiftPanner::kMainChannels] = {-30, 30, -150, 150, 0, -100, 100};
// The wave 7.1 channel that each internal channel takes.
constexpr ULONG kWaveChannel[SpeakerShiftPanner::kChannels] = {0, 1, 4, 5, 2, 6, 7, 3};
constexpr float kReferenceDistance = 30.0f;
constexpr float kMaxDistanceGain = 2.37f;
constexpr float kSilentShare = 1e-12f;
constexpr float kOnSpeakerSpan = 1.1920929e-7f;
constexpr float kDenormalGuard = 1e-12f;

float DistanceGain(float distance) {
  if (distance == 0.0f) return kMaxDistanceGain;
  const float ratio = kReferenceDistance / distance;
  // Distance 60 gives 0.25, and 15 gives 4, which is capped at 2.37. A negative distance squares
  // to a positive gain, and infinity gives 0.
  const float gain = ratio * ratio;
  return gain < kMaxDistanceGain ? gain : kMaxDistanceGain;  // NaN takes the cap too
}

float PositiveGap(float gap) { return gap < 0.0f ? gap + 360.0f : gap; }

// The reference with the smallest gap (the first on equal gaps), and that gap.
LONG NearestReference(float angle, bool below, float* gap) {
  LONG best = 0;
  float bestGap = 0.0f;
  for (LONG j = 0; j < static_cast<LONG>(SpeakerShiftPanner::kMainChannels); ++j) {
    // With below set, this measures how far the angle lies past each reference, otherwise how far
    // each reference lies past it, both wrapped into 0..360. For 10 degrees the lower is FC (gap
    // 10) and the upper FR (gap 20).
    const float g = PositiveGap(below ? angle - kReferenceAngles[j] : kReferenceAngles[j] - angle);
    if (j == 0 || g < bestGap) {
      best = j;
      bestGap = g;
    }
  }
  *gap = bestGap;
  return best;
}

float NonZero(float gain) { return gain == 0.0f ? kSilentShare : gain; }

}  // namespace

SpeakerShiftPanner::SpeakerShiftPanner() {
  for (ULONG j = 0; j < kMainChannels; ++j) {
    m_Angle[j] = kReferenceAngles[j];
    // Until a position is set, each channel goes to its own speaker at full gain, with an upper
    // share of 1e-12.
    m_Current.lower[j] = m_Current.upper[j] = static_cast<LONG>(j);
    m_Current.lowerGain[j] = 1.0f;
    m_Current.upperGain[j] = kSilentShare;
  }
  m_Pending = m_Current;
}

SpeakerShiftPanner* SpeakerShiftPanner::Construct(void* memory) {
  return memory == nullptr ? nullptr : new (memory) SpeakerShiftPanner();
}

SpeakerShiftPanner::~SpeakerShiftPanner() { Free(); }

void SpeakerShiftPanner::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

bool SpeakerShiftPanner::Allocate() {
  PAGED_CODE();
  bool complete = true;
  auto obtain = [&complete](float*& buffer) {
    if (buffer == nullptr) buffer = ippsMalloc_32f(kBlockFrames);
    complete = complete && buffer != nullptr;
  };
  for (float*& b : m_ChannelBuffer) obtain(b);
  for (float*& b : m_Accumulator) obtain(b);
  obtain(m_Scratch);
  // A partial set is released entirely, so a non-null m_Scratch means every buffer is present.
  if (!complete) Free();
  return complete;
}

void SpeakerShiftPanner::Free() {
  auto release = [](float*& buffer) {
    ippsFree(buffer);
    buffer = nullptr;
  };
  for (float*& b : m_ChannelBuffer) release(b);
  for (float*& b : m_Accumulator) release(b);
  release(m_Scratch);
}

bool SpeakerShiftPanner::SetChannelPosition(ULONG channel, float distance, float angle) {
  if (channel >= kChannels) return false;
  // The LFE crossfade starts from the gain in force when this call came.
  m_LfeFadeStart = m_LfeGain;
  m_Distance[channel] = distance;
  const float gain = DistanceGain(distance);
  if (channel == kLfe) {
    m_LfeGain = gain;
  } else {
    m_Angle[channel] = WrapDegrees(angle);
    RoutePending(channel, gain, m_Angle[channel]);
  }
  m_ChangePending = 1;
  return true;
}

void SpeakerShiftPanner::RoutePending(ULONG channel, float gain, float angle) {
  float lowerGap = 0.0f;
  float upperGap = 0.0f;
  m_Pending.lower[channel] = NearestReference(angle, true, &lowerGap);
  m_Pending.upper[channel] = NearestReference(angle, false, &upperGap);
  const float span = lowerGap + upperGap;
  float lowerShare = 1.0f;
  float upperShare = kSilentShare;
  // On a reference speaker both gaps are 0, so the whole signal stays on the lower one. At 10
  // degrees, t is 10/30, giving shares of 0.816 and 0.577, whose squares sum to 1.
  if (span > kOnSpeakerSpan) {
    const float t = lowerGap / span;
    lowerShare = FastSqrtF(1.0f - t);
    upperShare = FastSqrtF(t);
  }
  // No stored gain is exactly zero; a zero product becomes 1e-12.
  m_Pending.lowerGain[channel] = NonZero(gain * lowerShare);
  m_Pending.upperGain[channel] = NonZero(gain * upperShare);
}

bool SpeakerShiftPanner::GetChannelPosition(ULONG channel, float* distance, float* angle) const {
  if (channel >= kChannels) return false;
  // For the LFE, or with a null pointer, the call still answers true but writes nothing.
  if (channel == kLfe || distance == nullptr || angle == nullptr) return true;
  *distance = m_Distance[channel];
  *angle = m_Angle[channel];
  return true;
}

void SpeakerShiftPanner::Process(float* const* in, float* const* out, ULONG frames) {
  if (in == nullptr || out == nullptr || m_Scratch == nullptr) return;
  for (ULONG offset = 0; offset < frames; offset += kBlockFrames) {
    const ULONG n = frames - offset < kBlockFrames ? frames - offset : kBlockFrames;
    // Internal 2 (BL) reads wave channel 4 and is written back there.
    for (ULONG c = 0; c < kChannels; ++c) ippsCopy_32f(in[kWaveChannel[c]] + offset, m_ChannelBuffer[c], n);
    MixBlock(n);
    for (ULONG c = 0; c < kChannels; ++c) ippsCopy_32f(m_ChannelBuffer[c], out[kWaveChannel[c]] + offset, n);
  }
}

void SpeakerShiftPanner::AddShare(ULONG channel, LONG output, float gain, const float* ramp, ULONG frames) {
  const int n = static_cast<int>(frames);
  ippsMulC_32f(m_ChannelBuffer[channel], gain, m_Scratch, n);
  if (ramp != nullptr) ippsMul_32f_I(ramp, m_Scratch, n);
  ippsAdd_32f_I(m_Scratch, m_Accumulator[output], n);
}

void SpeakerShiftPanner::MixBlock(ULONG frames) {
  if (frames == 0 || frames > kBlockFrames || m_Scratch == nullptr) return;
  if (m_ChangePending) {
    CrossfadeBlock(frames);
    return;
  }
  const int n = static_cast<int>(frames);
  // Channel buffers are both sources and destinations, so shares collect in accumulators indexed
  // by reference speaker and are copied back only after all are added.
  for (float* acc : m_Accumulator) ippsZero_32f(acc, n);
  for (ULONG j = 0; j < kMainChannels; ++j) {
    AddShare(j, m_Current.lower[j], m_Current.lowerGain[j], nullptr, frames);
    AddShare(j, m_Current.upper[j], m_Current.upperGain[j], nullptr, frames);
  }
  ippsMulC_32f_I(m_LfeGain, m_ChannelBuffer[kLfe], n);
  for (ULONG j = 0; j < kMainChannels; ++j) ippsCopy_32f(m_Accumulator[j], m_ChannelBuffer[j], n);
  for (float* channel : m_ChannelBuffer) channel[0] += kDenormalGuard;
}

void SpeakerShiftPanner::CrossfadeBlock(ULONG frames) {
  if (frames == 0 || frames > kBlockFrames || m_Scratch == nullptr) return;
  const int n = static_cast<int>(frames);
  float up[kBlockFrames];
  float down[kBlockFrames];
  for (ULONG i = 0; i < frames; ++i) {
    // For 4 frames, up is 0, 0.25, 0.5, 0.75 and down the reverse, so the last sample is not fully
    // on the new route; the next block finishes the change.
    up[i] = static_cast<float>(i) / static_cast<float>(frames);
    down[i] = 1.0f - up[i];
  }
  for (float* acc : m_Accumulator) ippsZero_32f(acc, n);
  for (ULONG j = 0; j < kMainChannels; ++j) {
    AddShare(j, m_Current.lower[j], m_Current.lowerGain[j], down, frames);
    AddShare(j, m_Current.upper[j], m_Current.upperGain[j], down, frames);
    AddShare(j, m_Pending.lower[j], m_Pending.lowerGain[j], up, frames);
    AddShare(j, m_Pending.upper[j], m_Pending.upperGain[j], up, frames);
  }
  float* lfe = m_ChannelBuffer[kLfe];
  for (ULONG i = 0; i < frames; ++i) lfe[i] *= m_LfeFadeStart * down[i] + m_LfeGain * up[i];
  for (ULONG j = 0; j < kMainChannels; ++j) ippsCopy_32f(m_Accumulator[j], m_ChannelBuffer[j], n);
  // Each batch of changes is crossfaded once, then the plain mix resumes.
  m_Current = m_Pending;
  m_ChangePending = 0;
}
