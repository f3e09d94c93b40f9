// CUSB352QEffectUnit: the DSP unit of the 352Q and 352T speaker and headphone terminals. It
// offers a virtual 7.1 speaker set: the render channels are moved by the speaker-shift panner,
// rendered for headphones by the HRTF virtualizer, raised by about 4 dB and limited; switched
// off, the output is a limited stereo down-mix. A switch change crossfades through silence in
// 4 ms. Seventeen values (the switch, then distance and angle of each of eight speakers) are
// the topology's value array and live in "Settings".
// IRQL: Init, StartDSP and the value-array operations at PASSIVE_LEVEL; StopDSP, Process and
// Reset up to DISPATCH_LEVEL. Process holds the unit's spin lock for the whole block, and
// everything it reads (positions, switch, format) changes under that lock.
#pragma once

#include "chips/common/ChipEffectBlock.h"
#include "interfaces/DspUnitInterface.h"
#include "effects/EffectBlockProcessor.h"
#include "effects/HrtfVirtualizer.h"
#include "units/OtherBaseUnits.h"
#include "effects/SpeakerShiftPanner.h"

// {10FB641C-4F95-4AFF-BC19-74FCAD262392}
inline constexpr GUID k352QEffectNodeGuid = {
    0x10FB641C, 0x4F95, 0x4AFF, {0xBC, 0x19, 0x74, 0xFC, 0xAD, 0x26, 0x23, 0x92}};

class CUSB352QEffectUnit final : public CValueArrayBaseUnit, public DspUnitInterface {
 public:
  DECLARE_STD_UNKNOWN();
  static constexpr ULONG kValues = 17;  // the switch, then distance and angle per speaker
  static constexpr ULONG kSpeakers = 8;

  CUSB352QEffectUnit(PUNKNOWN Outer, ULONG UnitId);
  ~CUSB352QEffectUnit() override;

  // Every buffer and effect object is needed: a missing one is STATUS_INSUFFICIENT_RESOURCES.
  NTSTATUS Init(PDEVICE_OBJECT Device);
  using CValueArrayBaseUnit::Init;

  // ValueArrayInterface
  NTSTATUS GetValues(ULONG First, ULONG Count, LONG* Values) override;
  NTSTATUS SetValues(ULONG First, ULONG Count, const LONG* Values) override;
  NTSTATUS ValueAccess(ULONG Index, ULONG* Max, ULONG* Min, ULONG* Step) override;

  // DspUnitInterface
  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* Format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) override;
  NTSTATUS Reset() override;

 private:
  NTSTATUS CreateEffects();
  void LoadStoredValues();
  BOOLEAN Ready() const {
    return m_Panner != nullptr && m_Hrtf != nullptr && m_WetProcessor != nullptr && m_DryProcessor != nullptr;
  }
  // Callers hold the unit lock.
  void ApplyValues();
  BOOLEAN Processable(const WAVEFORMATEXTENSIBLE& Format, ULONG Frames) const;
  void RunBlock(float* const* Channels, ULONG ChannelCount, ULONG Frames);
  ULONG FramesPerMs() const { return m_Format.Format.nSamplesPerSec / 1000; }

  KSPIN_LOCK m_Lock = 0;
  PDEVICE_OBJECT m_Device = nullptr;
  ChipChannelSets m_Sets;
  SpeakerShiftPanner* m_Panner = nullptr;
  HrtfVirtualizer* m_Hrtf = nullptr;
  EffectBlockProcessor* m_WetProcessor = nullptr;
  EffectBlockProcessor* m_DryProcessor = nullptr;
  LONG m_Values[kValues] = {};
  LONG m_Applied[kValues] = {};
  ULONG m_Switch = 0;
  BOOLEAN m_SwitchChanged = FALSE;
  WAVEFORMATEXTENSIBLE m_Format = {};
  WAVEFORMATEXTENSIBLE m_FloatFormat = {};
};
