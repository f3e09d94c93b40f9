// The 7J17 unit set: the speaker output terminal whose types (speaker, headphone, S/PDIF) come
// from the HAL's switches and program the chip, the recording selector with the chip's own input
// values, feature units whose volume the chip scales (loopback and record units),
// the loopback unit whose mute the HAL's status thread can force, and the channel-pair swap
// the render streams run. Descriptor units work at PASSIVE_LEVEL; the swap's Process runs at
// DISPATCH_LEVEL and only exchanges buffer pointers.
#pragma once

#include "hal/ChipRegisterInterface.h"
#include "interfaces/DspUnitInterface.h"
#include "units/SoftwareMuteUnit.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/USB10OutputTerminalUnit.h"
#include "uac1/USB10Units.h"
#include "uac1/Uac1UnitChildren.h"
#include "units/UsbTopologyUnits.h"

// The feature units of the 7J17 set whose controls are the chip's own choice.
class CJQ7J17FeatureUnit : public CUSB10FeatureUnit {
 public:
  using CUSB10FeatureUnit::CUSB10FeatureUnit;

 protected:
  // The chip's feature units carry no vendor controls: nothing is asked of their memory space.
  void ReadVendorBlock() override {}

  // The unit's mute as Mute (without one the unit fails, as the chip's units do) and, when it
  // has volume and Volume is not void, its volume; no other control gets a unit.
  template <class Mute, class Volume = void>
  NTSTATUS InitChipControls() {
    m_TypeCode = kUac1FeatureUnit;
    const ULONG source = Uac1FeatureUnitDescriptor(DescriptorView()).bSourceID;
    NTSTATUS status = InitSourceIds(1, &source);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    if (!Supports(kUac1ControlMute)) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    const PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
    ULONG id = m_Hal->GetUnitCount();
    // The units keep their owner without a reference: it outlives them.
    status = AttachChildUnit(this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) Mute(nullptr, id++), [&](Mute* unit) {
      return unit->InitControl(static_cast<FeatureOnOffInterface*>(this), kUac1ControlMute, device);
    });
    if constexpr (!__is_same(Volume, void)) {
      if (NT_SUCCESS(status) && Supports(kUac1ControlVolume)) {
        status = AttachChildUnit(
            this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) Volume(nullptr, id, kUnitVolume, VolumeKind::Volume),
            [&](Volume* unit) {
              return unit->InitControl(static_cast<FeatureVolumeInterface*>(this), kUac1ControlVolume, device);
            });
      }
    }
    return status;
  }
};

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

class CJQ7J17ScaledFeatureUnit : public CJQ7J17FeatureUnit {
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

// A topology unit of the 7J17 set that also runs in the render engine as a DSP unit.
template <class UnitBase>
class CJQ7J17DspUnit : public UnitBase, public DspUnitInterface {
 public:
  using UnitBase::UnitBase;

  NTSTATUS NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) override {
    const NTSTATUS status = UnitBase::NonDelegatingQueryInterface(Iid, Object);
    if (NT_SUCCESS(status) || Object == nullptr || !IsEqualGUID(Iid, IID_DspUnitInterface)) {
      return status;
    }
    return AnswerInterface(static_cast<DspUnitInterface*>(this), Object);
  }
  NTSTATUS QueryInterface(REFIID Iid, PVOID* Object) override {
    return this->GetOuterUnknown()->QueryInterface(Iid, Object);
  }
  ULONG AddRef() override { return this->GetOuterUnknown()->AddRef(); }
  ULONG Release() override { return this->GetOuterUnknown()->Release(); }

  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  NTSTATUS Reset() override { return STATUS_SUCCESS; }
};

// A mute of the 7J17 set that also silences the stream itself while Silences() says so;
// Process reads only bytes the passive-level operations write whole.
template <class MuteBase>
class CJQ7J17MuteDsp : public CJQ7J17DspUnit<MuteBase> {
 public:
  using CJQ7J17DspUnit<MuteBase>::CJQ7J17DspUnit;

  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) override {
    if (this->m_Values == nullptr || this->m_Values[0] == 0 || !Silences()) {
      return STATUS_SUCCESS;
    }
    return SilenceBlock(Format, Data, Frames);
  }

 protected:
  virtual BOOLEAN Silences() const = 0;
};

// The output feature unit's volume, applied in software too while the output is S/PDIF: one
// linear gain for each of the first eight channels, from the cached level.
class CJQ7J17SpdifGainUnit final : public CJQ7J17DspUnit<CUSBVolumeUnit> {
 public:
  using CJQ7J17DspUnit::CJQ7J17DspUnit;

  NTSTATUS InitControl(FeatureVolumeInterface* Owner, ULONG Control, PDEVICE_OBJECT DeviceObject);
  NTSTATUS SetVolumeValue(ULONG Channel, LONG Value) override;
  NTSTATUS NotifyTypeChange(ULONG TerminalTypeIndex, PCALLBACK_OBJECT CallbackObject) override;
  NTSTATUS Update() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) override;

  static constexpr ULONG kGainChannels = 8;

 private:
  void ComputeGain(ULONG Channel);
  void ComputeShownGains();

  float m_Gains[kGainChannels] = {1, 1, 1, 1, 1, 1, 1, 1};
};

// The mute of the soft-record units: kept and stored, never sent, always applied in software.
class CJQ7J17SoftMuteUnit final : public CJQ7J17MuteDsp<CUSBOnOffUnit> {
 public:
  CJQ7J17SoftMuteUnit(PUNKNOWN Outer, ULONG UnitId) : CJQ7J17MuteDsp(Outer, UnitId, kUnitMute) {
    m_WritesDevice = false;
  }

 protected:
  BOOLEAN Silences() const override { return TRUE; }
};

// The output feature unit's mute: the device's, and in software too while the output is
// S/PDIF, which the chip's own mute does not reach.
class CJQ7J17SpdifMuteUnit final : public CJQ7J17MuteDsp<CUSBOnOffUnit> {
 public:
  CJQ7J17SpdifMuteUnit(PUNKNOWN Outer, ULONG UnitId) : CJQ7J17MuteDsp(Outer, UnitId, kUnitMute) {}

 protected:
  BOOLEAN Silences() const override { return m_TerminalTypeIndex == kSpdifTypeIndex; }

 private:
  static constexpr ULONG kSpdifTypeIndex = 3;
};

// The S/PDIF input's mute: in software too while the recording selector takes that input.
class CJQ7J17SpdifSelectorMuteUnit final : public CJQ7J17MuteDsp<CUSBMuteSelectorInputUnit> {
 public:
  using CJQ7J17MuteDsp::CJQ7J17MuteDsp;

  NTSTATUS SetSelectedInput(ULONG Input) override {
    m_Selected = Input;
    return CJQ7J17MuteDsp::SetSelectedInput(Input);
  }

 protected:
  BOOLEAN Silences() const override { return m_Selected == kSpdifInput; }

 private:
  static constexpr ULONG kSpdifInput = 3;
  volatile ULONG m_Selected = 0;
};

// Feature unit 13 behind the mixer: its volume maps through the chip's table of 39 steps and its
// mute can drive the chip's mute LED.
class CJQ7J17OutputFeatureUnit final : public CJQ7J17FeatureUnit {
 public:
  CJQ7J17OutputFeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  // Reads "NeedMuteLED" and "ReverseMuteLED", then the class unit's Init.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip);

  NTSTATUS SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) override;
  NTSTATUS GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) override;
  NTSTATUS SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) override;
  NTSTATUS GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) override;
  // Its mute also silences the S/PDIF output in software.
  NTSTATUS InitFeatureUnit() override { return InitChipControls<CJQ7J17SpdifMuteUnit, CJQ7J17SpdifGainUnit>(); }

 private:
  ChipRegisterInterface* m_Chip = nullptr;
  UCHAR m_NeedMuteLed = 0;
  UCHAR m_ReverseMuteLed = 0;
};

// Feature unit 16 of the S/PDIF input: only its mute, applied in software while it is recorded.
class CJQ7J17MixFeatureUnit final : public CJQ7J17FeatureUnit {
 public:
  CJQ7J17MixFeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS InitFeatureUnit() override { return InitChipControls<CJQ7J17SpdifSelectorMuteUnit>(); }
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

// The record units of the device whose chip cannot mute its recording: the mute is software.
class CJQ7J17SoftRecordFeatureUnit final : public CJQ7J17RecordFeatureUnit {
 public:
  using CJQ7J17RecordFeatureUnit::CJQ7J17RecordFeatureUnit;

  NTSTATUS InitFeatureUnit() override { return InitChipControls<CJQ7J17SoftMuteUnit, CUSBVolumeUnit>(); }
};

// The switch that turns the chip's mute LED off (0) or on (1), kept in "Settings".
class CJQ7J17LedSwitchUnit final : public CUSBOnOffUnit {
 public:
  CJQ7J17LedSwitchUnit(PUNKNOWN Outer, ULONG UnitId, ChipRegisterInterface* Chip)
      : CUSBOnOffUnit(Outer, UnitId, kUnitSwitch22), m_Chip(Chip) {}

  NTSTATUS GetOnOffValue(ULONG Channel, UCHAR* Value) override;
  // The value is kept only once the chip took it.
  NTSTATUS SetOnOffValue(ULONG Channel, UCHAR Value) override;

 private:
  ChipRegisterInterface* m_Chip;
};

// The record units of the device with a mute LED: the software mute, and the LED's switch.
class CJQ7J17LedRecordFeatureUnit final : public CJQ7J17RecordFeatureUnit {
 public:
  using CJQ7J17RecordFeatureUnit::CJQ7J17RecordFeatureUnit;

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip);
  NTSTATUS InitFeatureUnit() override;

 private:
  ChipRegisterInterface* m_Chip = nullptr;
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

// The chip's input terminals have no jacks to ask for: none is requested and none is reported.
class CJQ7J17InputTerminalUnit final : public CUSB10InputTerminalUnit {
 public:
  CJQ7J17InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10InputTerminalUnit(Outer, UnitId) {}

 protected:
  NTSTATUS InitJacks(CAudioHal*, ULONG) override { return STATUS_SUCCESS; }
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
