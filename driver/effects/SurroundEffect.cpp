/*
 * Wraps the surround engine for its owner. SetFormat passes the rate and channel counts on. The
 * setters keep an on set and an off set of mode, preset and variant, sending to the engine only
 * the set that matches the enabled state. Process renders through the engine when it is active and
 * set up; otherwise ConvertChannels copies, pads or downmixes in place at gain 1/2.
 */
#include "effects/SurroundEffect.h"

#include <ipps.h>

#include <new>

#include "effects/EffectsPoolTags.h"
#include "common/PoolHelpers.h"
#include "effects/SurroundHost.h"

namespace {

constexpr ULONG kEngineInputs = 8;
constexpr ULONG kMaxChannels = 8;
constexpr float kFallbackGain = 2.0f;
constexpr float kCentre = 0.707f;
constexpr ULONG kSizes[] = {5, 10, 15, 20, 30};

// preset, or its alias; engine preset for variant 0 and variant 1
struct PresetRow {
  ULONG preset;
  ULONG alias;
  LONG variant0;
  LONG variant1;
};
constexpr PresetRow kPresets[] = {
    {0, 25, 24, 25}, {1, 30, 29, 30}, {2, 35, 34, 35}, {3, 40, 39, 40}, {31, 31, 31, 31},
};

void CopyChannels(float* const* outputs, ULONG outputCount, float* const* inputs, ULONG inputCount, ULONG frames) {
  for (ULONG c = 0; c < outputCount; ++c) {
    if (c >= inputCount) {
      ippsZero_32f(outputs[c], static_cast<int>(frames));
    } else if (outputs[c] != inputs[c]) {
      ippsCopy_32f(inputs[c], outputs[c], static_cast<int>(frames));
    }
  }
}

void DownmixToStereo(float* const* outputs, float* const* inputs, ULONG inputCount, ULONG frames, float g) {
  const float* in[kMaxChannels] = {};  // channels beyond the count stay silent
  for (ULONG c = 0; c < inputCount; ++c) in[c] = inputs[c];
  float* left = outputs[0];
  float* right = outputs[1];
  for (ULONG i = 0; i < frames; ++i) {
    auto v = [&in, i](ULONG c) { return in[c] != nullptr ? in[c][i] : 0.0f; };
    // With every channel at 1.0 and g at 0.5, each side gets 0.5 x 3.707 + 0.5 = 2.35.
    const float shared = kCentre * v(2) + v(3);
    const float l = g * (v(0) + shared + v(4)) + g * v(6);
    const float r = g * (v(1) + shared + v(5)) + g * v(7);
    // Every channel of frame i is read before either side is written, so the outputs may be the
    // inputs.
    left[i] = l;
    right[i] = r;
  }
}

}  // namespace

void ConvertChannels(float* const* outputs, ULONG outputCount, float* const* inputs, ULONG inputCount, ULONG frames,
                     float gain) {
  if (outputs == nullptr || inputs == nullptr || frames == 0) return;
  inputCount = inputCount < kMaxChannels ? inputCount : kMaxChannels;
  outputCount = outputCount < kMaxChannels ? outputCount : kMaxChannels;
  // A single input channel goes to output 0 only; the other outputs stay as they are.
  if (inputCount == 1) {
    if (outputs[0] != inputs[0]) ippsCopy_32f(inputs[0], outputs[0], static_cast<int>(frames));
  } else if (inputCount == 2 || outputCount != 2) {
    CopyChannels(outputs, outputCount, inputs, inputCount, frames);
  } else {
    DownmixToStereo(outputs, inputs, inputCount, frames, 1.0f / gain);
  }
}

SurroundEffect* SurroundEffect::Construct(void* memory) {
  PAGED_CODE();
  if (memory == nullptr) return nullptr;
  auto* effect = new (memory) SurroundEffect();
  // The effect is returned whatever the allocation yields; every method checks m_Engine before
  // use.
  effect->m_Engine = SurroundHost::Construct(AllocateZeroedPool(sizeof(SurroundHost), NonPagedPoolNx, kTagVshp));
  return effect;
}

SurroundEffect::~SurroundEffect() {
  PAGED_CODE();
  if (m_Engine == nullptr) return;
  m_Engine->Destruct();
  FreeTaggedPool(m_Engine);
  m_Engine = nullptr;
}

void SurroundEffect::operator delete(void* block) noexcept {
  if (block != nullptr) ExFreePool(block);
}

LONG SurroundEffect::SetFormat(const WAVEFORMATEXTENSIBLE* format) {
  PAGED_CODE();
  if (m_Engine == nullptr || format == nullptr) return -1;
  // The channel count is kept even if the engine refuses the format.
  m_Channels = format->Format.nChannels;
  return static_cast<LONG>(m_Engine->SetFormat(format->Format.nSamplesPerSec, kEngineInputs, m_Channels));
}

LONG SurroundEffect::PresetNumber(ULONG variant, ULONG preset) {
  for (const PresetRow& row : kPresets) {
    // Preset 1 or its alias 30 gives 29 for variant 0 and 30 for any other variant; an unlisted
    // preset sends -1.
    if (row.preset == preset || row.alias == preset) return variant == 0 ? row.variant0 : row.variant1;
  }
  return -1;
}

void SurroundEffect::ApplySet(const ParameterSet& set) {
  if (m_Engine != nullptr) m_Engine->Engine().SetModePreset(set.mode, PresetNumber(set.variant, set.preset));
}

void SurroundEffect::ApplySize() {
  // Disabled sends size 0, so the stored size returns on re-enable.
  if (m_Engine != nullptr) m_Engine->Engine().SetSize(m_Enabled ? m_Size : 0);
}

void SurroundEffect::SetEnabled(ULONG enabled) {
  m_Enabled = enabled;
  ApplySize();
}

void SurroundEffect::SetSize(ULONG level) {
  // Levels 0 to 4 map through kSizes (2 gives 15); larger values are taken as the size itself.
  m_Size = level < sizeof(kSizes) / sizeof(kSizes[0]) ? kSizes[level] : level;
  ApplySize();
}

void SurroundEffect::SetEngineFlag(ULONG flag) {
  m_EngineFlag = flag;
  if (m_Engine != nullptr) m_Engine->Engine().SetLateEnabled(flag);
}

void SurroundEffect::SetOnMode(ULONG mode) {
  m_On.mode = mode;
  if (m_Enabled) ApplySet(m_On);
}

void SurroundEffect::SetOnPreset(ULONG preset) {
  m_On.preset = preset;
  if (m_Enabled) ApplySet(m_On);
}

void SurroundEffect::SetOnVariant(ULONG variant) {
  m_On.variant = variant;
  if (m_Enabled) ApplySet(m_On);
}

void SurroundEffect::SetOffMode(ULONG mode) {
  m_Off.mode = mode;
  if (!m_Enabled) ApplySet(m_Off);
}

void SurroundEffect::SetOffPreset(ULONG preset) {
  m_Off.preset = preset;
  if (!m_Enabled) ApplySet(m_Off);
}

void SurroundEffect::SetOffVariant(ULONG variant) {
  m_Off.variant = variant;
  if (!m_Enabled) ApplySet(m_Off);
}

void SurroundEffect::Process(float* const* channels, ULONG frames) {
  if (channels == nullptr || frames == 0) return;
  if (m_Active && m_Engine != nullptr && m_Engine->IsSetUp()) {
    m_Engine->Process(channels, SurroundHost::kOutputs, channels, m_Channels, frames);
  } else {
    ConvertChannels(channels, SurroundHost::kOutputs, channels, m_Channels, frames, kFallbackGain);
  }
}
