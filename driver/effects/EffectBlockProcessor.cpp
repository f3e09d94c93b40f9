// The block limiter: double-buffered rings per channel, a 20-block peak hold, one linked target
// and a per-sample gain ramp that reaches an attack's target within the block.
#include "effects/EffectBlockProcessor.h"

#include "common/PoolHelpers.h"

#include <ipps.h>

#include <new>

namespace {

constexpr float kUnityGain = 1.0f;
// A fast rise closes the gap within one block; a slow one closes 1/80 of it per block.
constexpr float kFastRiseSteps = 128.0f;
constexpr float kSlowRiseSteps = 10240.0f;
constexpr float kAttackSteps = 128.0f;
// 2^-23: the smallest step relative to the gain, so a ramp always moves.
constexpr float kMinimumRelativeStep = 1.1920929e-7f;
constexpr int kBlock = static_cast<int>(EffectBlockProcessor::kBlockFrames);
constexpr int kRing = static_cast<int>(EffectBlockProcessor::kRingFrames);

float Larger(float a, float b) { return a > b ? a : b; }
float Smaller(float a, float b) { return a < b ? a : b; }

// Equal as stored, so a ramp from -0 is never taken for one from +0.
bool SameBits(float a, float b) { return RtlCompareMemory(&a, &b, sizeof(float)) == sizeof(float); }

}  // namespace

EffectBlockProcessor* EffectBlockProcessor::Construct(void* memory) {
  if (memory == nullptr) return nullptr;
  auto* processor = new (memory) EffectBlockProcessor();
  ippsSet_32f(kUnityGain, processor->m_Gain, kMaxChannels);
  ippsSet_32f(kUnityGain, processor->m_TargetGain, kMaxChannels);
  processor->m_Ceiling = kUnityGain;
  processor->ArmFastRise();
  return processor;
}

bool EffectBlockProcessor::Allocate() {
  PAGED_CODE();
  if (m_Allocated) return true;
  constexpr SIZE_T ringBytes = kRingFrames * sizeof(float);
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    if (m_InputRing[c] == nullptr)
      m_InputRing[c] = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, ringBytes, kTagDsps));
    if (m_InputRing[c] == nullptr) return false;
    if (m_OutputRing[c] == nullptr)
      m_OutputRing[c] = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, ringBytes, kTagDsps));
    if (m_OutputRing[c] == nullptr) return false;
  }
  m_Allocated = 1;
  Reset();
  return true;
}

void EffectBlockProcessor::Free() {
  PAGED_CODE();
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    if (m_InputRing[c] != nullptr) ExFreePoolWithTag(m_InputRing[c], kTagDsps);
    if (m_OutputRing[c] != nullptr) ExFreePoolWithTag(m_OutputRing[c], kTagDsps);
    m_InputRing[c] = nullptr;
    m_OutputRing[c] = nullptr;
  }
}

void EffectBlockProcessor::ArmFastRise() {
  for (ULONG& flag : m_FastRise) flag = 1;
}

void EffectBlockProcessor::SetMode(ULONG mode) {
  m_Mode = mode;
  ArmFastRise();
}

void EffectBlockProcessor::SetParameter(float maxGain) {
  ippsSet_32f(maxGain, m_MaxGain, kMaxChannels);
  ippsSet_32f(maxGain, m_Gain, kMaxChannels);
  if (m_Mode == 0) ArmFastRise();
}

void EffectBlockProcessor::SetGain(float ceiling) {
  m_Ceiling = ceiling;
  ArmFastRise();
}

void EffectBlockProcessor::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
  if (format == nullptr) return;
  Reset();
  RtlCopyMemory(&m_Format, format, sizeof(m_Format));
}

ULONG EffectBlockProcessor::ActiveChannels() const {
  const ULONG channels = m_Format.Format.nChannels;
  return channels <= kMaxChannels ? channels : 0;
}

void EffectBlockProcessor::Reset() {
  if (!m_Allocated) return;
  ArmFastRise();
  for (ULONG c = 0; c < kMaxChannels; ++c) {
    ippsZero_32f(m_InputRing[c], kRing);
    ippsZero_32f(m_OutputRing[c], kRing);
  }
  ippsZero_32f(m_HeldPeak, kMaxChannels);
  ippsZero_32f(&m_PeakHistory[0][0], kMaxChannels * kHistoryBlocks);
  m_HistoryPos = 0;
  m_ActiveHalf = 0;
  m_FillPos = 0;
  m_ReadPos = 0;
}

void EffectBlockProcessor::Process(float* const* channels, ULONG frames) { Process(channels, frames, kMaxChannels); }

void EffectBlockProcessor::Process(float* const* channels, ULONG frames, ULONG heardChannels) {
  const ULONG count = ActiveChannels();
  if (!m_Allocated || channels == nullptr || count == 0) return;
  const ULONG heard = heardChannels < count ? heardChannels : count;
  float* ch[kMaxChannels] = {};
  for (ULONG c = 0; c < count; ++c) ch[c] = channels[c];

  for (ULONG p = 0; p < frames;) {
    const ULONG room = kBlockFrames - static_cast<ULONG>(m_FillPos);
    const ULONG n = frames - p < room ? frames - p : room;
    const LONG inputAt = (1 - m_ActiveHalf) * kBlock + m_FillPos;
    for (ULONG c = 0; c < count; ++c) ippsCopy_32f(ch[c] + p, m_InputRing[c] + inputAt, static_cast<int>(n));
    m_FillPos += static_cast<LONG>(n);
    if (m_FillPos == kBlock) {
      RunBlockStep(count, heard);
      m_FillPos -= kBlock;
    }
    const LONG outputAt = m_ActiveHalf * kBlock + m_ReadPos;
    for (ULONG c = 0; c < heard; ++c) ippsCopy_32f(m_OutputRing[c] + outputAt, ch[c] + p, static_cast<int>(n));
    m_ReadPos += static_cast<LONG>(n);
    if (m_ReadPos == kBlock) {
      m_ReadPos -= kBlock;
      m_ActiveHalf = 1 - m_ActiveHalf;
    }
    p += n;
  }
}

// The largest absolute sample of the newest half of a channel.
float EffectBlockProcessor::BlockPeak(ULONG channel) const {
  const float* newest = m_InputRing[channel] + (1 - m_ActiveHalf) * kBlock;
  float peak = 0.0f;
  ippsMaxAbs_32f(newest, kBlock, &peak);
  return peak;
}

// Each channel's peak held with its 19 block peaks before it, newest first; the history keeps
// a slot's peaks of all channels side by side, so the hold runs over every channel at once.
void EffectBlockProcessor::HoldPeaks(ULONG channels) {
  float peak[kMaxChannels] = {};
  for (ULONG c = 0; c < channels; ++c) peak[c] = BlockPeak(c);
  float held[kMaxChannels];
  for (ULONG c = 0; c < kMaxChannels; ++c) held[c] = peak[c];
  ULONG slot = m_HistoryPos;
  for (ULONG back = 1; back < kHoldBlocks; ++back) {
    slot = slot == 0 ? kHistoryBlocks - 1 : slot - 1;
    const float* earlier = m_PeakHistory[slot];
    for (ULONG c = 0; c < kMaxChannels; ++c) held[c] = Larger(held[c], earlier[c]);
  }
  for (ULONG c = 0; c < channels; ++c) {
    m_PeakHistory[m_HistoryPos][c] = peak[c];
    m_HeldPeak[c] = held[c];
  }
}

void EffectBlockProcessor::RunBlockStep(ULONG channels, ULONG heard) {
  HoldPeaks(channels);
  for (ULONG c = 0; c < channels; ++c) {
    float target = m_MaxGain[c];
    // A zero peak never divides: the target stays the maximum gain.
    if (m_HeldPeak[c] > 0.0f && m_Ceiling < m_MaxGain[c] * m_HeldPeak[c]) target = m_Ceiling / m_HeldPeak[c];
    m_TargetGain[c] = target < 0.0f ? 0.0f : target;
  }
  m_HistoryPos = m_HistoryPos + 1 == kHistoryBlocks ? 0 : m_HistoryPos + 1;

  // Every channel follows the smallest target, so one loud channel lowers them all.
  float linked = 0.0f;
  ippsMin_32f(m_TargetGain, static_cast<int>(channels), &linked);
  ApplyGainRamps(channels, heard, linked);
}

// m_Ramp takes the gain of each sample of a block that starts at gain and moves to target;
// the gain the next block starts from is returned.
float EffectBlockProcessor::BuildRamp(float gain, float target, ULONG fastRise) {
  float g = gain;
  if (target > g) {
    const float steps = fastRise ? kFastRiseSteps : kSlowRiseSteps;
    const float step = Larger((target - g) / steps, g * kMinimumRelativeStep);
    for (int i = 0; i < kBlock; ++i) {
      m_Ramp[i] = g;
      g = Smaller(target, g + step);
    }
    return g;
  }
  const float step = Larger((g - target) / kAttackSteps, g * kMinimumRelativeStep);
  for (int i = 0; i < kBlock; ++i) {
    m_Ramp[i] = g;
    g = Larger(target, g - step);
  }
  // Rounding in the 128 steps can leave the gain just above the target, which would let the
  // next block's peak pass the ceiling: the attack ends on the target.
  return target;
}

// The older input half of each channel, scaled along its ramp, becomes the output half read out
// next period. Channels that start from the same gain and rise state (all of them, once linked)
// share one ramp, built once and applied by a vector multiply. A channel nobody hears only
// moves its gain.
void EffectBlockProcessor::ApplyGainRamps(ULONG channels, ULONG heard, float target) {
  bool built = false;
  float builtFrom = 0.0f;
  ULONG builtRise = 0;
  float builtEnd = 0.0f;
  for (ULONG c = 0; c < channels; ++c) {
    const float* in = m_InputRing[c] + m_ActiveHalf * kBlock;
    float* out = m_OutputRing[c] + (1 - m_ActiveHalf) * kBlock;
    float g = m_Gain[c];
    if (target > g || target < g) {
      if (!built || !SameBits(g, builtFrom) || m_FastRise[c] != builtRise) {
        builtEnd = BuildRamp(g, target, m_FastRise[c]);
        built = true;
        builtFrom = g;
        builtRise = m_FastRise[c];
      }
      if (c < heard) {
        ippsCopy_32f(in, out, kBlock);
        ippsMul_32f_I(m_Ramp, out, kBlock);
      }
      g = builtEnd;
    } else if (c < heard) {
      ippsMulC_32f(in, g, out, kBlock);
    }
    m_Gain[c] = g;
    m_FastRise[c] = 0;
  }
}

EffectBlockProcessor* EffectBlockProcessor::Create(ULONG tag, ULONG mode, float maxGain, float ceiling) {
  PAGED_CODE();
  EffectBlockProcessor* processor = Construct(AllocateZeroedPool(sizeof(EffectBlockProcessor), NonPagedPoolNx, tag));
  if (processor == nullptr) return nullptr;
  if (!processor->Allocate()) {
    Destroy(processor);
    return nullptr;
  }
  processor->SetMode(mode);
  processor->SetParameter(maxGain);
  processor->SetGain(ceiling);
  return processor;
}

void EffectBlockProcessor::Destroy(EffectBlockProcessor*& processor) {
  if (processor == nullptr) return;
  processor->Free();
  FreeTaggedPool(processor);
  processor = nullptr;
}
