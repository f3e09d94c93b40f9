/*
 * Renders blocks binaurally in two stages. FilterChannels convolves each main channel with its two
 * ear filters, keeping 25 input samples and 40 filtered samples of history per channel.
 * MixToStereo then sums the delayed filtered signals with their gains, plus the scaled LFE, into
 * outputs 0 and 1. SetDirection fills a channel's taps, per-ear delays and gain in steps of
 * 1/1024. Process does nothing until Init succeeds, and filtering must come before mixing because
 * the outputs may be the inputs.
 */
#include "effects/HrtfEngine.h"

#include <ipps.h>
#include <xmmintrin.h>

#include <new>

#include "effects/EffectsPoolTags.h"
#include "common/PoolHelpers.h"

namespace {

constexpr float kTapScale = 3.0517578e-5f;  // Q15
constexpr float kGainStep = 1024.0f;
constexpr float kGainGuard = 1e-10f;
constexpr float kOutputGain = 1.1875f;
constexpr float kLfeShare = 0.5f;

// Both ears' sums of 16 frames stay in eight registers over all taps, so each tap costs four
// loads and no store. Every sample still sums its taps in order from zero, as one at a time.
constexpr ULONG kRunFrames = 16;

// Computes 16 consecutive outputs for both ears as y[i] = sum of h[k] x[i-k], reading x from 24
// samples before the first frame to 15 after it.
void FilterRun(const float* x, const float* h0, const float* h1, float* y0, float* y1) {
  __m128 left[4], right[4];
  for (ULONG v = 0; v < 4; ++v) left[v] = right[v] = _mm_setzero_ps();
  for (ULONG k = 0; k < kHrtfTaps; ++k) {
    const __m128 tap0 = _mm_set1_ps(h0[k]);
    const __m128 tap1 = _mm_set1_ps(h1[k]);
    const float* from = x - k;
    for (ULONG v = 0; v < 4; ++v) {
      const __m128 samples = _mm_loadu_ps(from + 4 * v);
      left[v] = _mm_add_ps(left[v], _mm_mul_ps(tap0, samples));
      right[v] = _mm_add_ps(right[v], _mm_mul_ps(tap1, samples));
    }
  }
  for (ULONG v = 0; v < 4; ++v) {
    _mm_storeu_ps(y0 + 4 * v, left[v]);
    _mm_storeu_ps(y1 + 4 * v, right[v]);
  }
}

// One ear: (LFE share x lfe + the sum of gain x source in order) x the output gain; without an
// LFE the sum starts from zero.
void MixEar(const float* lfe, float lfeShare, const float* const* sources, const float* gains, ULONG count, float* out,
            ULONG frames) {
  constexpr ULONG kSums = 4;
  const __m128 share = _mm_set1_ps(lfeShare);
  const __m128 outputGain = _mm_set1_ps(kOutputGain);
  ULONG i = 0;
  for (; i + 4 * kSums <= frames; i += 4 * kSums) {
    __m128 sum[kSums];
    for (ULONG j = 0; j < kSums; ++j)
      sum[j] = lfe != nullptr ? _mm_mul_ps(share, _mm_loadu_ps(lfe + i + 4 * j)) : _mm_setzero_ps();
    for (ULONG c = 0; c < count; ++c) {
      const __m128 g = _mm_set1_ps(gains[c]);
      for (ULONG j = 0; j < kSums; ++j)
        sum[j] = _mm_add_ps(sum[j], _mm_mul_ps(g, _mm_loadu_ps(sources[c] + i + 4 * j)));
    }
    for (ULONG j = 0; j < kSums; ++j) _mm_storeu_ps(out + i + 4 * j, _mm_mul_ps(sum[j], outputGain));
  }
  // Frames left after whole runs of 16 (2 of 50, say) get the same sums one frame at a time.
  for (; i < frames; ++i) {
    float sum = lfe != nullptr ? lfeShare * lfe[i] : 0.0f;
    for (ULONG c = 0; c < count; ++c) sum += gains[c] * sources[c][i];
    out[i] = sum * kOutputGain;
  }
}

float FilterSample(const float* x, const float* h) {
  float y = 0.0f;
  // Sums the taps in the same order as FilterRun, so tail frames match the vector ones.
  for (ULONG k = 0; k < kHrtfTaps; ++k) y += h[k] * x[-static_cast<LONG>(k)];
  return y;
}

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
    // A repeated Init also clears the filters, so every main channel is silent until SetDirection
    // gives it taps again.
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
      // The clamp to 39 keeps filtered + 40 - delay inside the history; a delay of 45 becomes 39.
      s.delay[ear] = static_cast<UCHAR>(delays[ear] < kDelayHistory ? delays[ear] : kDelayHistory - 1);
    }
  }
  s.azimuth = azimuth;
  s.elevation = elevation;
  s.gain = gain;
  // Gain 0.3 gives 307 steps, read back as 0.2998.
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
    const float* h0 = w.filter[0];
    const float* h1 = w.filter[1];
    float* y0 = w.filtered[0] + kDelayHistory;
    float* y1 = w.filtered[1] + kDelayHistory;
    ULONG i = 0;
    for (; i + kRunFrames <= frames; i += kRunFrames) FilterRun(x + i, h0, h1, y0 + i, y1 + i);
    for (; i < frames; ++i) {
      y0[i] = FilterSample(x + i, h0);
      y1[i] = FilterSample(x + i, h1);
    }
    // The last 25 samples of history plus block become the next history; with fewer than 25
    // frames, part of the old history moves along too.
    RtlMoveMemory(w.input, w.input + frames, sizeof(float) * kHrtfTaps);
  }
}

// Each ear's output sums, in registers, the LFE share and then the channels in order, four
// frames to a register and four registers side by side, as one channel at a time would.
void HrtfEngine::MixToStereo(float* const* in, float* const* out, ULONG frames) {
  const float lfeGain = static_cast<float>(m_LfeGainSteps) / kGainStep;
  const bool hasLfe = m_Channels > kLfe;
  const float lfeShare = kLfeShare * lfeGain;
  for (ULONG ear = 0; ear < 2; ++ear) {
    const float* sources[kMaxChannels];
    float gains[kMaxChannels];
    ULONG used = 0;
    for (ULONG c = 0; c < m_Channels; ++c) {
      if (c == kLfe) continue;
      // The 1e-10 keeps every channel's weight above zero, even at zero steps.
      gains[used] = static_cast<float>(m_Setting[c].gainSteps) / kGainStep + kGainGuard;
      // Starting 40 - delay into the filtered buffer delays that ear by delay samples, taking the
      // older ones from the previous block's history.
      sources[used++] = m_Work[c].filtered[ear] + kDelayHistory - m_Setting[c].delay[ear];
    }
    MixEar(hasLfe ? in[kLfe] : nullptr, lfeShare, sources, gains, used, out[ear], frames);
  }
  // Channel 3 is read only as the LFE and never written, so an in-place LFE passes through.
  for (ULONG c = 2; c < m_Channels; ++c) {
    if (c != kLfe) ippsZero_32f(out[c], static_cast<int>(frames));
  }
  for (ULONG c = 0; c < m_Channels; ++c) {
    if (c == kLfe) continue;
    // Moves each ear's last 40 filtered samples to the front, ready for the next block's delays.
    for (float* y : m_Work[c].filtered) RtlMoveMemory(y, y + frames, sizeof(float) * kDelayHistory);
  }
}

void HrtfEngine::Process(float* const* in, float* const* out, ULONG frames) {
  // A block over 64 frames would overrun the work buffers, so it is dropped and the output is left
  // untouched.
  if (m_Work == nullptr || in == nullptr || out == nullptr || frames == 0 || frames > kBlockFrames) return;
  FilterChannels(in, frames);
  MixToStereo(in, out, frames);
}
