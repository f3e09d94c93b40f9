// EffectBlockProcessor: the effects library's look-ahead peak limiter with a maximum gain. It
// works in place on planar float audio of up to 8 channels in blocks of 128 frames, measures each
// block's peak one block before that block is played and ramps every channel towards one linked
// target, so the output peak stays at or below the ceiling; it adds 256 frames of latency.
//
// A plain object without reference counting: the owner allocates it zero-filled in non-paged
// pool, constructs it in place and serialises every call. Allocate and Free run at
// PASSIVE_LEVEL; the setters, Reset and Process may run at DISPATCH_LEVEL and never allocate.
#pragma once

#include <mmreg.h>
#include <wdm.h>

#include "common/PoolTag.h"

class EffectBlockProcessor {
 public:
  static constexpr ULONG kMaxChannels = 8;
  static constexpr ULONG kBlockFrames = 128;
  static constexpr ULONG kRingFrames = 2 * kBlockFrames;
  static constexpr ULONG kLatencyFrames = 2 * kBlockFrames;
  static constexpr ULONG kHistoryBlocks = 200;
  static constexpr ULONG kHoldBlocks = 20;

  // Constructs the processor in the owner's zero-filled memory of sizeof(EffectBlockProcessor).
  static EffectBlockProcessor* Construct(void* memory);
  // Allocates (non-paged, tag), constructs, allocates the rings and configures a processor;
  // null, with nothing left allocated, when any of it fails. PASSIVE_LEVEL.
  static EffectBlockProcessor* Create(ULONG tag, ULONG mode, float maxGain, float ceiling);
  // Frees the rings and the object memory of one made by Create, and clears the pointer.
  static void Destroy(EffectBlockProcessor*& processor);

  // Obtains the rings of all 8 slots once; false on the first failed allocation (what was
  // obtained stays for Free, and a later Allocate only asks for the missing rings).
  bool Allocate();
  void SetMode(ULONG mode);
  // The largest gain of every channel, which every channel also takes at once.
  void SetParameter(float maxGain);
  // The output peak ceiling (linear, 1.0 is full scale).
  void SetGain(float ceiling);
  // Resets, then takes the record's channel count. A record with no channel or more than 8
  // leaves the processor passing audio through untouched until a usable record arrives.
  void SetFormat(const WAVEFORMATEXTENSIBLE* format);
  // Processes frames of the format's channels in place; nothing before a successful Allocate.
  void Process(float* const* channels, ULONG frames);
  // The same where only the first heardChannels are played: every channel's peak still sets
  // the linked target, but the others are neither scaled nor written back (they keep their
  // input). An owner passes the same count on every call.
  void Process(float* const* channels, ULONG frames, ULONG heardChannels);
  // Back to silence: rings, peak history and positions; gains and settings stay.
  void Reset();
  // Returns every ring to the pool; the object itself is the owner's to free.
  void Free();

 private:
  EffectBlockProcessor() = default;
  ULONG ActiveChannels() const;
  void RunBlockStep(ULONG channels, ULONG heard);
  float BlockPeak(ULONG channel) const;
  void HoldPeaks(ULONG channels);
  void ApplyGainRamps(ULONG channels, ULONG heard, float target);
  float BuildRamp(float gain, float target, ULONG fastRise);
  void ArmFastRise();

  WAVEFORMATEXTENSIBLE m_Format = {};
  float* m_InputRing[kMaxChannels] = {};
  float* m_OutputRing[kMaxChannels] = {};
  LONG m_ActiveHalf = 0;
  LONG m_FillPos = 0;
  LONG m_ReadPos = 0;
  float m_MaxGain[kMaxChannels] = {};
  float m_Gain[kMaxChannels] = {};
  float m_TargetGain[kMaxChannels] = {};
  float m_HeldPeak[kMaxChannels] = {};
  float m_PeakHistory[kHistoryBlocks][kMaxChannels] = {};  // by slot, then channel
  float m_Ramp[kBlockFrames] = {};                         // the gain of every sample of the block being ramped
  float m_Ceiling = 0.0f;
  ULONG m_HistoryPos = 0;
  ULONG m_Mode = 0;
  ULONG m_FastRise[kMaxChannels] = {};
  ULONG m_Allocated = 0;
};

static_assert(sizeof(WAVEFORMATEXTENSIBLE) == 40, "the processor keeps a 40-byte format record");
