#include "HrtfEngine.h"

#include <ipps.h>

#include <new>

#include "EffectsPoolTags.h"
#include "PoolHelpers.h"

namespace {

constexpr float kTapScale = 3.0517578e-5f;  // Q15
constexpr float kGainStep = 1024.0f;
constexpr float kGainGuard = 1e-10f;
constexpr float kOutputGain = 1.1875f;
constexpr float kLfeShare = 0.5f;

}  // namespace

HrtfEngine* HrtfEngine::Construct(void* memory) { return memory == nullptr ? nullptr : new (memory) HrtfEngine(); }

bool HrtfEngine::Init(ULONG channels) {
  PAGED_CODE();
  if (channels > kMaxChannels) return false;
  if (m_Work == nullptr) {
    m_Work =
        static_cast<ChannelWork*>(AllocateZeroedPool(sizeof(ChannelWork) * kMaxChannels, NonPagedPoolNx, kTagRp3d));
    if (m_Work == nullptr) return false;
  } else {
    RtlZeroMemory(m_Work, sizeof(ChannelWork) * kMaxChannels);
  }
  m_Channels = channels;
  return true;
}

void HrtfEngine::Release() {
  FreeTaggedPool(m_Work);
  m_Work = nullptr;
}

void HrtfEngine::SetDirection(ULONG channel, float azimuth, float elevation, float gain, const SHORT* ear1Taps,
                              ULONG ear1Delay, const SHORT* ear2Taps, ULONG ear2Delay) {
  if (channel >= m_Channels || m_Work == nullptr) return;
  ChannelSetting& s = m_Setting[channel];
  if (channel != kLfe) {
    const SHORT* taps[2] = {ear1Taps, ear2Taps};
    const ULONG delays[2] = {ear1Delay, ear2Delay};
    for (ULONG ear = 0; ear < 2; ++ear) {
      for (ULONG k = 0; k < kHrtfTaps; ++k) m_Work[channel].filter[ear][k] = taps[ear][k] * kTapScale;
      s.delay[ear] = static_cast<UCHAR>(delays[ear] < kDelayHistory ? delays[ear] : kDelayHistory - 1);
    }
  }
  s.azimuth = azimuth;
  s.elevation = elevation;
  s.gain = gain;
  const LONG steps = static_cast<LONG>(gain * kGainStep);  // toward zero
  if (channel == kLfe) {
    m_LfeGainSteps = steps;
  } else {
    s.gainSteps = steps;
  }
}

void HrtfEngine::FilterChannels(float* const* in, ULONG frames) {
  for (ULONG c = 0; c < m_Channels; ++c) {
    if (c == kLfe) continue;
    ChannelWork& w = m_Work[c];
    float* x = w.input + kHrtfTaps;  // x[-25..-1] is the history
    ippsCopy_32f(in[c], x, static_cast<int>(frames));
    for (ULONG ear = 0; ear < 2; ++ear) {
      const float* h = w.filter[ear];
      float* y = w.filtered[ear] + kDelayHistory;
      // Tap by tap over the block, so the frame loop vectorises; each sample still sums its
      // taps in order.
      for (ULONG i = 0; i < frames; ++i) y[i] = 0.0f;
      for (ULONG k = 0; k < kHrtfTaps; ++k) {
        const float tap = h[k];
        const float* from = x - k;
        for (ULONG i = 0; i < frames; ++i) y[i] += tap * from[i];
      }
    }
    RtlMoveMemory(w.input, w.input + frames, sizeof(float) * kHrtfTaps);
  }
}

void HrtfEngine::MixToStereo(float* const* in, float* const* out, ULONG frames) {
  float ears[2][kBlockFrames];
  const float lfeGain = static_cast<float>(m_LfeGainSteps) / kGainStep;
  const bool hasLfe = m_Channels > kLfe;
  for (ULONG ear = 0; ear < 2; ++ear) {
    for (ULONG i = 0; i < frames; ++i) ears[ear][i] = hasLfe ? kLfeShare * lfeGain * in[kLfe][i] : 0.0f;
    for (ULONG c = 0; c < m_Channels; ++c) {
      if (c == kLfe) continue;
      const float g = static_cast<float>(m_Setting[c].gainSteps) / kGainStep + kGainGuard;
      const float* y = m_Work[c].filtered[ear] + kDelayHistory - m_Setting[c].delay[ear];
      for (ULONG i = 0; i < frames; ++i) ears[ear][i] += g * y[i];
    }
  }
  for (ULONG ear = 0; ear < 2; ++ear) ippsMulC_32f(ears[ear], kOutputGain, out[ear], static_cast<int>(frames));
  for (ULONG c = 2; c < m_Channels; ++c) {
    if (c != kLfe) ippsZero_32f(out[c], static_cast<int>(frames));
  }
  for (ULONG c = 0; c < m_Channels; ++c) {
    if (c == kLfe) continue;
    for (float* y : m_Work[c].filtered) RtlMoveMemory(y, y + frames, sizeof(float) * kDelayHistory);
  }
}

void HrtfEngine::Process(float* const* in, float* const* out, ULONG frames) {
  if (m_Work == nullptr || in == nullptr || out == nullptr || frames == 0 || frames > kBlockFrames) return;
  FilterChannels(in, frames);
  MixToStereo(in, out, frames);
}
