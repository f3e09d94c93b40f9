// The 7J17 unit set: the speaker output terminal whose types (speaker, headphone, S/PDIF) come
// from the HAL's switches and program the chip, the recording selector with the chip's own input
// values, feature units whose volume the chip scales (loopback and record units),
// the loopback unit whose mute the HAL's status thread can force, and the channel-pair swap
// the render streams run. Descriptor units work at PASSIVE_LEVEL; the swap's Process runs at
// DISPATCH_LEVEL and only exchanges buffer pointers.
#pragma once

#include "ChipRegisterInterface.h"
#include "DspUnitInterface.h"
#include "USB10FeatureUnit.h"
#include "USB10OutputTerminalUnit.h"
#include "USB10Units.h"

// How a feature unit's levels map between the device and what Windows is shown, in 16.16 dB:
// negative levels times NegativeShown / NegativeDevice, the rest times PositiveShown; ranges
// first clear MaximumLowBits of the device's 16-bit maximum.
struct Chip7J17VolumeScale {
  LONG NegativeShown;
  LONG NegativeDevice;
  LONG PositiveShown;
  USHORT MaximumLowBits;
  BOOLEAN ScalesToneRanges;
};

extern const Chip7J17VolumeScale kChip7J17LoopbackScale;
extern const Chip7J17VolumeScale kChip7J17RecordScale;

class CJQ7J17ScaledFeatureUnit : public CUSB10FeatureUnit {
 public:
  CJQ7J17ScaledFeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Chip7J17VolumeScale& Scale);

  NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

 private:
  LONG Shown(LONG Device) const;
  LONG Device(LONG Shown) const;

  const Chip7J17VolumeScale& m_Scale;
};

// Feature unit 13 behind the mixer: its volume maps through the chip's table of 39 steps and its
// mute can drive the chip's mute LED.
class CJQ7J17OutputFeatureUnit final : public CUSB10FeatureUnit {
 public:
  CJQ7J17OutputFeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  // Reads "NeedMuteLED" and "ReverseMuteLED", then the class unit's Init.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip);

  NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;

 private:
  ChipRegisterInterface* m_Chip = nullptr;
  UCHAR m_NeedMuteLed = 0;
  UCHAR m_ReverseMuteLed = 0;
};

// Feature units 9 and 11.
class CJQ7J17LoopbackFeatureUnit : public CJQ7J17ScaledFeatureUnit {
 public:
  CJQ7J17LoopbackFeatureUnit(PUNKNOWN Outer, ULONG UnitId)
      : CJQ7J17ScaledFeatureUnit(Outer, UnitId, kChip7J17LoopbackScale) {}
};

// Feature units 2, 8 and 15.
class CJQ7J17RecordFeatureUnit : public CJQ7J17ScaledFeatureUnit {
 public:
  CJQ7J17RecordFeatureUnit(PUNKNOWN Outer, ULONG UnitId)
      : CJQ7J17ScaledFeatureUnit(Outer, UnitId, kChip7J17RecordScale) {}
};

// Unit 11 on the device with the status thread: its master mute carries a forced-mute bit the
// thread sets, over the value Windows chose.
class CJQ7J17LedLoopbackFeatureUnit final : public CJQ7J17LoopbackFeatureUnit {
 public:
  using CJQ7J17LoopbackFeatureUnit::CJQ7J17LoopbackFeatureUnit;

  NTSTATUS GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) override;
  NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
  // Sends the last mute value again with the forced bit.
  NTSTATUS SetMuteLedState(UCHAR ForcedMute);

 private:
  volatile UCHAR m_ForcedMute = 0;
  UCHAR m_LastMute = 0;
};

// Exchanges the third and fourth channel pairs of 8-channel PCM, which the chip wires the
// other way round.
class CJQ7J17ChannelSwapUnit final : public DspUnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CJQ7J17ChannelSwapUnit(PUNKNOWN Outer) : CUnknown(Outer) {}

  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) override;
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
};

// Output terminal 3: speaker always, then headphones and S/PDIF as the HAL's switches allow. The
// type list and the jacks are the chip's, so nothing about them is asked of the device; each
// type programs the chip's output path.
class CJQ7J17OutputTerminalUnit final : public CUSB10OutputTerminalUnit {
 public:
  CJQ7J17OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10OutputTerminalUnit(Outer, UnitId) {}

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip, BOOLEAN SupportSpdifOut,
                BOOLEAN SupportHPOut, BOOLEAN EightChannel);

  NTSTATUS SetTerminalTypeValue(ULONG Index) override;
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override;
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override;
  NTSTATUS CheckUpdateUnit(ULONG A, ULONG B, ULONG* ChangedId) override;

 protected:
  ULONG OwnTypeIndexes(const ULONG** Indexes) const override {
    *Indexes = m_OwnIndexes;
    return m_OwnCount;
  }

 private:
  void ProgramChip() const;
  // The jack records of a type index, and how many; 0 for an index without jacks.
  ULONG JacksOf(ULONG Index, const JackDescriptionRecord** Records) const;

  ChipRegisterInterface* m_Chip = nullptr;
  BOOLEAN m_EightChannel = FALSE;
  ULONG m_OwnIndexes[3] = {};
  ULONG m_OwnCount = 0;
};

// The recording selector: the chip numbers its inputs by what they carry, not by position.
class CJQ7J17SelectorUnit final : public CUSB10SelectorUnit {
 public:
  CJQ7J17SelectorUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10SelectorUnit(Outer, UnitId) {}

  // The class selector's Init, then the value table and input 1 selected.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

 protected:
  UCHAR DeviceValue(ULONG Input) const override { return Input <= m_Inputs ? m_Values[Input - 1] : 0; }
  // A value no input carries reads as input 1, which the device is then set to.
  NTSTATUS InputFromDevice(UCHAR Value, ULONG* Input) override;

 private:
  ULONG m_Inputs = 0;
  UCHAR m_Values[255] = {};
};
