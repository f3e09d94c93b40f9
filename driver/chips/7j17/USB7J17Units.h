// The 7J17 unit set: feature units whose volume the chip scales (loopback and record units),
// the loopback unit whose mute the HAL's status thread can force, and the channel-pair swap
// the render streams run. Descriptor units work at PASSIVE_LEVEL; the swap's Process runs at
// DISPATCH_LEVEL and only exchanges buffer pointers.
#pragma once

#include "DspUnitInterface.h"
#include "USB10FeatureUnit.h"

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
