/*
 * Carries a SurroundEngine for a stream whose rate is an integer ratio above or below the internal
 * rate. Process gathers stream frames into host blocks; each full block is resampled to one
 * 512-frame internal block, rendered, resampled back, and returned one host block later. SetFormat
 * rebuilds every buffer and resampler for a new rate and channel counts and clears the engine's
 * histories; until it succeeds Process does nothing. Destruct frees all of it and the engine.
 */
#include "effects/SurroundHost.h"

#include <new>

#include "effects/EffectsPoolTags.h"
#include "common/PoolHelpers.h"

namespace {

constexpr float kDenormalOffset = 1e-10f;
constexpr ULONG B = SurroundEngine::kBlockFrames;
static_assert(SurroundEngine::kChannels <= kSurroundResamplerChannels, "one resampler call takes every input");

float* NewBuffer(ULONG frames) {
  return static_cast<float*>(AllocateZeroedPool(sizeof(float) * frames, NonPagedPoolNx, kTagVshp));
}

void FreeBuffer(float*& buffer) {
  FreeTaggedPool(buffer);
  buffer = nullptr;
}

}  // namespace

SurroundHost* SurroundHost::Construct(void* memory) {
  PAGED_CODE();
  if (memory == nullptr) return nullptr;
  auto* host = new (memory) SurroundHost();
  // A host whose engine fails Init is still returned, with m_SetUp false, so Process on it does
  // nothing.
  if (host->m_Engine.Init()) host->SetFormat(kInternalRate, 6, 2);
  return host;
}

void SurroundHost::Destruct() {
  PAGED_CODE();
  FreeBuffers();
  m_Engine.Release();
}

void SurroundHost::FreeBuffers() {
  m_SetUp = false;
  for (float*& b : m_HostInput) FreeBuffer(b);
  for (float*& b : m_Input) FreeBuffer(b);
  for (float*& b : m_HostOutput) FreeBuffer(b);
  for (float*& b : m_Output) FreeBuffer(b);
  if (m_Resamplers != nullptr) {
    for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) m_Resamplers[c].Release();
    FreeTaggedPool(m_Resamplers);
    m_Resamplers = nullptr;
  }
}

ULONG SurroundHost::SetFormat(ULONG streamRate, ULONG inputCount, ULONG outputCount) {
  PAGED_CODE();
  m_StreamRate = streamRate;
  // Inputs beyond eight are dropped.
  m_InputCount = inputCount < SurroundEngine::kChannels ? inputCount : SurroundEngine::kChannels;
  m_OutputCount = outputCount;
  FreeBuffers();
  if (!m_Engine.Ready() || !Setup()) {
    // Setup can fail partway with some buffers allocated, hence the second free.
    FreeBuffers();
    return 0;
  }
  m_Engine.ClearHistories();
  m_SetUp = true;
  return 1;
}

bool SurroundHost::Setup() {
  if (m_StreamRate == 0) return false;
  // The ratio is an integer quotient: a stream at twice the internal rate gives ratio 2 and host
  // blocks of 1024 frames, half the rate gives 256.
  if (m_StreamRate > kInternalRate) {
    m_Direction = Direction::Down;
    m_Ratio = m_StreamRate / kInternalRate;
    m_HostBlock = B * m_Ratio;
  } else if (m_StreamRate < kInternalRate) {
    m_Direction = Direction::Up;
    m_Ratio = kInternalRate / m_StreamRate;
    m_HostBlock = B / m_Ratio;
  } else {
    m_Direction = Direction::None;
    m_Ratio = 1;
    m_HostBlock = B;
  }
  // This check runs before anything is allocated.
  if (m_Ratio > kSurroundMaxRatio) return false;
  for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) {
    m_HostInput[c] = NewBuffer(m_HostBlock);
    m_Input[c] = NewBuffer(B);
    if (m_HostInput[c] == nullptr || m_Input[c] == nullptr) return false;
  }
  for (ULONG c = 0; c < kOutputs; ++c) {
    m_HostOutput[c] = NewBuffer(m_HostBlock);
    m_Output[c] = NewBuffer(B);
    if (m_HostOutput[c] == nullptr || m_Output[c] == nullptr) return false;
  }
  // All eight channels get a resampler; FromInternal reuses the first two for the outputs.
  if (m_Direction != Direction::None) {
    m_Resamplers = static_cast<SurroundResampler*>(
        AllocateZeroedPool(sizeof(SurroundResampler) * SurroundEngine::kChannels, NonPagedPoolNx, kTagVshp));
    if (m_Resamplers == nullptr) return false;
    // The pool memory is raw, so each resampler is constructed before Init.
    for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) new (&m_Resamplers[c]) SurroundResampler();
    for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) {
      if (!m_Resamplers[c].Init(m_Ratio)) return false;
    }
  }
  m_FillPos = 0;
  return true;
}

void SurroundHost::Process(float* const* outputs, ULONG outputCount, float* const* inputs, ULONG inputCount,
                           ULONG frames) {
  if (!m_SetUp || outputs == nullptr || inputs == nullptr) return;
  const ULONG copiedIn = inputCount < SurroundEngine::kChannels ? inputCount : SurroundEngine::kChannels;
  const ULONG copiedOut = outputCount < kOutputs ? outputCount : kOutputs;
  // A tiny offset, scaled by m_Gain, keeps silent input off denormal values.
  const float offset = m_Gain * kDenormalOffset;
  for (ULONG done = 0; done < frames;) {
    // n fits both the caller's remaining frames and the space left in the host block, so one call
    // may fill part of a block or span several.
    const ULONG n = frames - done < m_HostBlock - m_FillPos ? frames - done : m_HostBlock - m_FillPos;
    for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) {
      float* to = m_HostInput[c] + m_FillPos;
      if (c < copiedIn) {
        const float* from = inputs[c] + done;
        for (ULONG i = 0; i < n; ++i) to[i] = from[i] + offset;
      } else {
        ippsZero_32f(to, static_cast<int>(n));
      }
    }
    // These samples were rendered from the previous host block, so output lags input by one host
    // block and the first block out is the zeroed buffer.
    for (ULONG c = 0; c < copiedOut; ++c)
      ippsCopy_32f(m_HostOutput[c] + m_FillPos, outputs[c] + done, static_cast<int>(n));
    m_FillPos += n;
    done += n;
    if (m_FillPos == m_HostBlock) {
      ProcessHostBlock();
      m_FillPos = 0;
    }
  }
}

// The resamplers of all inputs run in one call, so that their filters share the vector lanes.
void SurroundHost::ToInternal() {
  switch (m_Direction) {
    case Direction::None:
      for (ULONG c = 0; c < SurroundEngine::kChannels; ++c) ippsCopy_32f(m_HostInput[c], m_Input[c], B);
      break;
    case Direction::Down:
      // Down takes m_HostBlock stream frames to B internal frames, Up the reverse; channels
      // without input carry zeros.
      SurroundResampler::DecimateChannels(m_Resamplers, m_HostInput, m_HostBlock, m_Input, SurroundEngine::kChannels);
      break;
    case Direction::Up:
      SurroundResampler::InterpolateChannels(m_Resamplers, m_HostInput, m_HostBlock, m_Input,
                                             SurroundEngine::kChannels);
      break;
  }
}

// Output k goes back through the other filter of resampler k.
void SurroundHost::FromInternal() {
  switch (m_Direction) {
    case Direction::None:
      for (ULONG c = 0; c < kOutputs; ++c) ippsCopy_32f(m_Output[c], m_HostOutput[c], B);
      break;
    case Direction::Down:
      // The direction swaps relative to ToInternal, returning B internal frames to m_HostBlock
      // stream frames.
      SurroundResampler::InterpolateChannels(m_Resamplers, m_Output, B, m_HostOutput, kOutputs);
      break;
    case Direction::Up:
      SurroundResampler::DecimateChannels(m_Resamplers, m_Output, B, m_HostOutput, kOutputs);
      break;
  }
}

void SurroundHost::ProcessHostBlock() {
  ToInternal();
  // m_InputCount decides which sources the engine uses; with eight it premixes m_Input[4] and
  // m_Input[5] in place.
  m_Engine.Render(m_Output, m_Input, m_InputCount);
  FromInternal();
}
