// The USB topology units: the base units of the topology seen by the miniport and the stream
// engines, reading and writing the device through their owner (the descriptor unit that
// created them) and keeping their values in the registry per unit and terminal type.
// Everything runs at PASSIVE_LEVEL except the DSP operations and LatchSwitchValue.
#pragma once

#include "interfaces/DspUnitInterface.h"
#include "units/OnOffVolumeUnits.h"
#include "units/OtherBaseUnits.h"
#include "units/TerminalUnits.h"
#include "units/UsbUnitValues.h"

// Which walk an on/off unit's Update makes over the owner's values.
enum class OnOffUpdate {
  AllChannels,
  VisibleChannels,
  None,
};

class CUSBOnOffUnit : public COnOffBaseUnit {
 public:
  // Mute, AGC, loudness and type 18 set the device; the software switches 22, 23, 24 do not.
  CUSBOnOffUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode);

  NTSTATUS SetOnOffValue(ULONG channel, UCHAR value) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;

  NTSTATUS InitControl(FeatureOnOffInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject);
  NTSTATUS InitSwitch(PVOID owner, PDEVICE_OBJECT deviceObject);

 protected:
  UsbChannelValues<UCHAR> Persisted() const;
  void StoreChannel(ULONG channel, UCHAR value);

  FeatureOnOffInterface* m_Owner = nullptr;
  ULONG m_Control = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  bool m_WritesDevice;
  OnOffUpdate m_UpdateWalk;
};

// A USB mute that sits behind a selector input: it only records the two input numbers.
class CUSBMuteSelectorInputUnit : public CUSBOnOffUnit, public SelectorInputInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CUSBMuteSelectorInputUnit(PUNKNOWN outer, ULONG unitId) : CUSBOnOffUnit(outer, unitId, kUnitMute) {}

  NTSTATUS SelectorChanging(ULONG newInput, ULONG oldInput) override;
  NTSTATUS SetSelectedInput(ULONG input) override;
  NTSTATUS SetInputNumber(ULONG input) override;

 private:
  ULONG m_SelectedInput = 0;
  ULONG m_InputNumber = 0;
};

enum class VolumeKind {
  Volume,        // type 3: rounds, re-clamps, passes minus infinity on
  Tone,          // types 9, 10, 11: bass, mid, treble
  Further,       // type 8: minus infinity caches the minimum; channel 0xFFFFFFFF means all
  Chip,          // type 3 of the chip unit sets: no rounding
  SoftwareGain,  // type 3 with a linear gain per channel, run as a DSP unit
  Floor,         // type 3: sends the grid step at or below the request, caches the request
};

class CUSBVolumeUnit : public CVolumeBaseUnit {
 public:
  CUSBVolumeUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode, VolumeKind kind);

  NTSTATUS GetVolumeValue(ULONG channel, LONG* value) override;
  NTSTATUS SetVolumeValue(ULONG channel, LONG value) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;

  NTSTATUS InitControl(FeatureVolumeInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject);

 protected:
  // The value the device is sent for a clamped (or minus-infinity) request.
  LONG DeviceValue(LONG clamped, bool minusInfinity) const;
  LONG RoundToResolution(LONG value) const;
  LONG FloorToResolution(LONG value) const;
  NTSTATUS SetChannel(ULONG channel, LONG value);
  UsbChannelValues<LONG> Persisted() const;
  void StoreChannel(ULONG channel, LONG value);
  void LoadSavedValues(ULONG channels);
  virtual void OnValueStored(ULONG channel, LONG value);

  FeatureVolumeInterface* m_Owner = nullptr;
  ULONG m_Control = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  VolumeKind m_Kind;
};

class CUSBSoftwareGainUnit : public CUSBVolumeUnit, public DspUnitInterface, public SelectorInputInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CUSBSoftwareGainUnit(PUNKNOWN outer, ULONG unitId)
      : CUSBVolumeUnit(outer, unitId, kUnitVolume, VolumeKind::SoftwareGain) {}
  ~CUSBSoftwareGainUnit() override;

  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS InitGain(FeatureVolumeInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject);

  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;

  NTSTATUS SelectorChanging(ULONG newInput, ULONG oldInput) override;
  NTSTATUS SetSelectedInput(ULONG input) override;
  NTSTATUS SetInputNumber(ULONG input) override;

 protected:
  void OnValueStored(ULONG channel, LONG value) override;

 private:
  float* m_Gains = nullptr;
  ULONG m_InputNumber = 0;
  ULONG m_SelectedInput = 0;
};

class CUSBClockSourceUnit : public CClockSourceBaseUnit {
 public:
  CUSBClockSourceUnit(PUNKNOWN outer, ULONG unitId) : CClockSourceBaseUnit(outer, unitId) {}

  NTSTATUS SetCurrentSampleRate(ULONG rate) override;
  NTSTATUS IsClockValid(UCHAR* valid) override;
  NTSTATUS InitClock(ClockSourceInterface* owner);

 private:
  ClockSourceInterface* m_Owner = nullptr;
};

class CUSBInputTerminalUnit : public CInputTerminalUnit {
 public:
  CUSBInputTerminalUnit(PUNKNOWN outer, ULONG unitId) : CInputTerminalUnit(outer, unitId) {}

  NTSTATUS Update() override;
  NTSTATUS InitTerminalFrom(TerminalInterface* owner, const HalDeviceInfo* info);

 private:
  TerminalInterface* m_Owner = nullptr;
};

class CUSBOutputTerminalUnit : public COutputTerminalUnit {
 public:
  // Stands for the terminal type at position typeSlot of its owner's list.
  CUSBOutputTerminalUnit(PUNKNOWN outer, ULONG unitId, ULONG typeSlot)
      : COutputTerminalUnit(outer, unitId), m_TypeSlot(typeSlot) {}

  NTSTATUS Update() override;
  NTSTATUS Init(TerminalInterface* owner, const HalDeviceInfo* info);

 private:
  TerminalInterface* m_Owner = nullptr;
  ULONG m_TypeSlot;
};

class CUSBStereoMixUnit : public CStereoMixUnit {
 public:
  CUSBStereoMixUnit(PUNKNOWN outer, ULONG unitId) : CStereoMixUnit(outer, unitId) {}
};

class CUSBSelectorUnit : public CSelectorBaseUnit {
 public:
  CUSBSelectorUnit(PUNKNOWN outer, ULONG unitId) : CSelectorBaseUnit(outer, unitId) {}

  NTSTATUS SetSelectorValue(ULONG input) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;
  NTSTATUS InitSelector(SelectorInterface* owner, PDEVICE_OBJECT deviceObject);

 private:
  SelectorInterface* m_Owner = nullptr;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
};

class CUSBOutputPinTypeUnit : public COutputPinTypeBaseUnit {
 public:
  CUSBOutputPinTypeUnit(PUNKNOWN outer, ULONG unitId) : COutputPinTypeBaseUnit(outer, unitId) {}

  NTSTATUS GetTerminalTypeCurrentValue(ULONG* index) override;
  NTSTATUS SetTerminalTypeValue(ULONG index) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;
  NTSTATUS InitPinType(IUnknown* owner, PDEVICE_OBJECT deviceObject, IUnknown* hal);

 private:
  NTSTATUS PersistIndex(ULONG index);

  IUnknown* m_Owner = nullptr;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  IUnknown* m_Hal = nullptr;
};

class CUSBValueArrayUnit : public CValueArrayBaseUnit {
 public:
  CUSBValueArrayUnit(PUNKNOWN outer, ULONG unitId) : CValueArrayBaseUnit(outer, unitId) {}

  NTSTATUS GetValues(ULONG first, ULONG count, LONG* values) override;
  NTSTATUS SetValues(ULONG first, ULONG count, const LONG* values) override;
  NTSTATUS ValueAccess(ULONG index, ULONG* a, ULONG* b, ULONG* c) override;
  NTSTATUS InitValueArray(ValueArrayInterface* owner, const GUID& nodeGuid, ULONG valueCount, ULONG sourceId);

 private:
  bool InRange(ULONG first, ULONG count) const { return count <= m_ValueCount && first <= m_ValueCount - count; }

  ValueArrayInterface* m_Owner = nullptr;
};

class CUSBDevSpecificSwitchUnit : public CDevSpecificBaseUnit, public DspUnitInterface {
 public:
  DECLARE_STD_UNKNOWN();
  CUSBDevSpecificSwitchUnit(PUNKNOWN outer, ULONG unitId);

  NTSTATUS SetSwitchValue(UCHAR value) override;
  NTSTATUS GetSwitchValue(UCHAR* value) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;
  NTSTATUS InitSwitch(FeatureOnOffInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject);

  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;

  // The chip DSP units take the newest switch value here, at any IRQL up to DISPATCH_LEVEL.
  UCHAR LatchSwitchValue();
  LONG* SecondChangedFlag() { return const_cast<LONG*>(&m_SecondChanged); }

 protected:
  // Both changed flags, each from 0 to 1: the next latch and the next chip block see it.
  void MarkChanged();
  // MarkChanged only when value differs from the one last latched (PASSIVE_LEVEL).
  void MarkChangedTo(UCHAR value);

  FeatureOnOffInterface* m_Owner = nullptr;
  ULONG m_Control = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  volatile LONG m_Changed = 0;
  volatile LONG m_SecondChanged = 0;
  KSPIN_LOCK m_Lock = 0;

 private:
  WAVEFORMATEXTENSIBLE m_Format = {};
  UCHAR m_Latched = 0;
};

// A processing unit of the 7J17 unit set: quarter gain in mode 1, silence in mode 2.
class CAttenuatorUnit : public DspUnitInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CAttenuatorUnit(PUNKNOWN outer) : CUnknown(outer) {}

  void SetAttenuationMode(ULONG mode) { m_Mode = mode; }
  void ClearAttenuationMode() { m_Mode = 0; }

  NTSTATUS Reserved1() override;
  NTSTATUS Reserved2() override;
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE* format) override;
  NTSTATUS StopDSP() override;
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override;

 private:
  volatile ULONG m_Mode = 0;
};

// Tells a HAL callback object's listeners that a unit's value changed.
void NotifyUnitChanged(PCALLBACK_OBJECT callbackObject, ULONG unitId);

// Init helpers: each fills a topology unit that a descriptor unit has just created.
NTSTATUS InitOnOffControl(CUSBOnOffUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject);
NTSTATUS InitVolumeControl(CUSBVolumeUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject);
NTSTATUS InitGainControl(CUSBSoftwareGainUnit* unit, IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject);
NTSTATUS InitSwitchControl(CUSBOnOffUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject);
NTSTATUS InitDevSpecificSwitch(CUSBDevSpecificSwitchUnit* unit, IUnknown* owner, ULONG control,
                               PDEVICE_OBJECT deviceObject);
NTSTATUS InitUsbInputTerminal(CUSBInputTerminalUnit* unit, IUnknown* owner, const HalDeviceInfo* info);
NTSTATUS InitUsbStereoMix(CUSBStereoMixUnit* unit, IUnknown* owner);
NTSTATUS InitUsbSelector(CUSBSelectorUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject);
NTSTATUS InitOutputPinType(CUSBOutputPinTypeUnit* unit, IUnknown* owner, PDEVICE_OBJECT deviceObject, IUnknown* hal);
NTSTATUS InitUsbClockSource(CUSBClockSourceUnit* unit, IUnknown* owner);

// The two operations both forms of the HAL's UsbHalInterface begin with.
struct UsbHalTypeChangeOperations : public IUnknown {
  virtual NTSTATUS NeedReenumStreamEngineType() = 0;
  virtual NTSTATUS GetHalCallbackObject(PCALLBACK_OBJECT* callbackObject) = 0;
};
