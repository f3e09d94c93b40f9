// SurroundHost: adapts the caller's frame counts to the surround engine's 512-frame blocks at
// its internal rate (44100 Hz), resampling by an integer ratio when the stream rate differs;
// the output is one host block late. Two channels are rendered; the others keep their input.
//
// Construct, SetFormat and Destruct run at PASSIVE_LEVEL (SetFormat frees and allocates every
// buffer); Process runs at DISPATCH_LEVEL under the owner's lock and allocates nothing.
#pragma once

#include <wdm.h>

#include "effects/SurroundEngine.h"
#include "effects/SurroundResampler.h"

class SurroundHost {
 public:
  static constexpr ULONG kInternalRate = 44100;
  static constexpr ULONG kOutputs = 2;
  enum class Direction { None, Down, Up };

  static SurroundHost* Construct(void* memory);
  void Destruct();

  // 1 when every buffer (and a resampler per input when the rate is not 44100 Hz) could be
  // had; 0 otherwise (also for ratios above 2), and the host is then not set up.
  ULONG SetFormat(ULONG streamRate, ULONG inputCount, ULONG outputCount);
  bool IsSetUp() const { return m_SetUp; }
  ULONG HostBlockFrames() const { return m_HostBlock; }
  ULONG Ratio() const { return m_Ratio; }
  Direction RateDirection() const { return m_Direction; }
  SurroundEngine& Engine() { return m_Engine; }

  // Copies inputCount channels in (the rest of the host's inputs are silent) and the first
  // two of outputCount channels out; in and out may be the same buffers.
  void Process(float* const* outputs, ULONG outputCount, float* const* inputs, ULONG inputCount, ULONG frames);

 private:
  SurroundHost() = default;
  bool Setup();
  void FreeBuffers();
  void ProcessHostBlock();
  void ToInternal();
  void FromInternal();

  ULONG m_StreamRate = 0;
  ULONG m_Ratio = 1;
  Direction m_Direction = Direction::None;
  ULONG m_HostBlock = SurroundEngine::kBlockFrames;
  ULONG m_InputCount = 6;
  ULONG m_OutputCount = 2;
  float m_Gain = 1.0f;
  ULONG m_FillPos = 0;
  bool m_SetUp = false;
  float* m_HostInput[SurroundEngine::kChannels] = {};
  float* m_Input[SurroundEngine::kChannels] = {};
  float* m_HostOutput[kOutputs] = {};
  float* m_Output[kOutputs] = {};
  SurroundResampler* m_Resamplers = nullptr;  // one per input channel, when resampling
  SurroundEngine m_Engine;
};
