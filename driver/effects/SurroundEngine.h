// SurroundEngine: renders up to eight channels to two ears by partitioned FFT convolution with
// the binaural room responses of a mode and preset (early part, then a shared late part that
// can be switched off), followed by a room-size crossfeed stage. Works on blocks of 512
// frames at the internal rate.
//
// Init and Release run at PASSIVE_LEVEL: every buffer, the FFT and both crossfeed filters are
// made there. SetModePreset, SetSize, Render and ClearHistories run under the owner's lock at
// DISPATCH_LEVEL and allocate nothing.
#pragma once

#include <ipps.h>
#include <wdm.h>

#include "effects/SurroundFilter_tables.h"

class SurroundEngine {
 public:
  static constexpr ULONG kBlockFrames = 512;
  static constexpr ULONG kPoints = 2 * kBlockFrames;
  static constexpr ULONG kEarlyPartitions = 2;
  static constexpr ULONG kMaxLatePartitions = kSurroundMaxLateTaps / kBlockFrames;
  static constexpr ULONG kChannels = 8;

  // Mode code 1, preset 29, size off, late part off. False without memory.
  bool Init();
  void Release();
  bool Ready() const { return m_Buffers != nullptr; }

  // User mode 0, 1, 2 become codes 3, 2, 1 (any other: 2); an unknown preset becomes 24.
  void SetModePreset(ULONG mode, LONG preset);
  // 5, 10, 15, 20 or 30 select a crossfeed pair; any other size delays both ears by 255 frames.
  // Answers 1.
  ULONG SetSize(ULONG size);
  void SetLateEnabled(ULONG enabled) { m_LateEnabled = enabled; }
  ULONG ModeCode() const { return m_ModeCode; }
  ULONG Preset() const { return m_Preset; }
  ULONG LatePartitions() const { return m_LatePartitions; }

  // One internal block: inputs (count 2, 6 or 8) to outputs 0 and 1. The inputs of sources 4
  // and 5 are premixed in place when there are 8.
  void Render(float* const* outputs, float* const* inputs, ULONG inputCount);
  // Silence in every input history, spectrum ring and filter state; the filters stay.
  void ClearHistories();

 private:
  void LoadFilters();
  void TransformPartition(float* spectrum);
  // The spectrum of m_Frame's 1024 samples, which the transform overwrites.
  void TransformFrame(float* spectrum);
  void Convolve(float* const* outputs, float* const* inputs, ULONG inputCount);
  void ApplySize(float* left, float* right);
  float* EarlySpectrum(ULONG filter, ULONG partition) const;
  float* LateSpectrum(ULONG ear, ULONG partition) const;
  float* SourceSpectrum(ULONG source, ULONG slot) const;
  float* LateInput(ULONG slot) const;

  ULONG m_ModeCode = 0;
  ULONG m_Preset = 0;
  ULONG m_LateEnabled = 0;
  ULONG m_LatePartitions = 0;
  ULONG m_EarlySlot = 0;  // p
  ULONG m_LateSlot = 0;   // q
  ULONG m_Size = 0;
  ULONG m_SizeLength = 1;

  IppsFFTSpec_R_32f* m_Fft = nullptr;
  IppsFIRState_32f* m_MidFilter = nullptr;
  IppsFIRState_32f* m_SideFilter = nullptr;
  float* m_Buffers = nullptr;  // one block carved into the areas below
  float* m_Early = nullptr;
  float* m_Late = nullptr;
  float* m_SourceRing = nullptr;
  float* m_LateRing = nullptr;
  float* m_Previous = nullptr;  // 6 sources x 512: FL, FR, C, LFE, 4, 5
  float* m_Accumulator[2] = {};
  float* m_Frame = nullptr;
  float* m_Mid = nullptr;
  float* m_Side = nullptr;
  float* m_DelayHistory[2] = {};
  float* m_SizeTaps[2] = {};
};
