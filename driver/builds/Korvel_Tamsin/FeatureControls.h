// The second build's feature controls: every control of a USB audio feature unit is a unit of
// its own. Each keeps one value per supported channel, persists it under "Settings" and reaches
// the device only through its feature unit's FeatureControlInterface. PASSIVE_LEVEL.
#pragma once

#include "hal/AudioHal.h"
#include "BuildProfile.h"
#include "units/FeatureControlInterface.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnit.h"

// The device channels that support a selector, in increasing order; control channel i is device
// channel Channels[i]. Only the first kCapacity supported channels are mapped. Skipped counts the
// supported channels left out ahead of Channels[0].
struct FeatureChannelMap {
  static constexpr ULONG kCapacity = 16;
  ULONG Channels[kCapacity] = {};
  ULONG Count = 0;
  ULONG Skipped = 0;

  NTSTATUS Build(FeatureControlInterface* feature, ULONG selector);
  // A level on the master adds to each channel's own: where the channels have levels of their
  // own they alone are the control's channels; true when the master was left out so.
  BOOLEAN LeaveMasterBesideChannels();
};

// Selector 1: one byte per mapped channel, read from the device and then the stored value.
class FeatureMuteControl : public CBooleanBaseUnit {
 public:
  FeatureMuteControl(PUNKNOWN outer, ULONG unitId, ULONG typeCode = kUnitMute)
      : CBooleanBaseUnit(outer, unitId, typeCode) {}

  NTSTATUS InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);

  NTSTATUS GetOnOffValue(ULONG channel, UCHAR* value) override;
  NTSTATUS SetOnOffValue(ULONG channel, UCHAR value) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;

 protected:
  NTSTATUS QueryFeature(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);
  ULONG DeviceChannel(ULONG channel) const { return m_Map.Channels[channel]; }
  // The channel a stored value is named after: the control's for mute, the device's for the
  // boolean controls, whose values were always stored by device channel.
  ULONG StoredChannel(ULONG channel) const { return m_StoresByDeviceChannel ? DeviceChannel(channel) : channel; }
  void Persist(ULONG channel);
  NTSTATUS ReapplyAll(NTSTATUS noChannels);

  FeatureControlInterface* m_Feature = nullptr;
  ULONG m_Selector = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  FeatureChannelMap m_Map;
  bool m_StoresByDeviceChannel = false;
};

// Selectors 7 and 144: one byte per mapped channel, from the stored values only.
class FeatureBoolControl final : public FeatureMuteControl {
 public:
  FeatureBoolControl(PUNKNOWN outer, ULONG unitId) : FeatureMuteControl(outer, unitId, kUnitAgc) {
    m_StoresByDeviceChannel = true;
  }

  NTSTATUS InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);
  NTSTATUS RestoreValues() override;
};

// Selector 2: a 16.16 dB level per mapped channel within the device's range.
class FeatureVolumeControl : public CVolumeBaseUnit {
 public:
  FeatureVolumeControl(PUNKNOWN outer, ULONG unitId) : CVolumeBaseUnit(outer, unitId, kUnitVolume) {}

  NTSTATUS InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);

  NTSTATUS GetVolumeValue(ULONG channel, LONG* value) override;
  NTSTATUS SetVolumeValue(ULONG channel, LONG value) override;
  NTSTATUS NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) override;
  NTSTATUS RestoreValues() override;
  NTSTATUS Update() override;

 protected:
  LONG Clamp(LONG value) const;
  void PutMasterAtUnity();
  // Stored values keep the names they had while the master was mapped too.
  ULONG StoredChannel(ULONG channel) const { return channel + m_Map.Skipped; }
  void Persist(ULONG channel);

  FeatureControlInterface* m_Feature = nullptr;
  ULONG m_Selector = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
  FeatureChannelMap m_Map;
};

// Selector 130: a volume whose level is also applied to the audio as a linear gain per channel.
// Process runs at DISPATCH_LEVEL and reads only the gain table.
class FeatureGainControl final : public FeatureVolumeControl, public DspUnitInterface {
 public:
  DECLARE_STD_UNKNOWN();
  FeatureGainControl(PUNKNOWN outer, ULONG unitId) : FeatureVolumeControl(outer, unitId) {}
  ~FeatureGainControl() override;

  NTSTATUS InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);
  NTSTATUS SetVolumeValue(ULONG channel, LONG value) override;
  NTSTATUS Update() override;

  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) override;
  NTSTATUS Reset() override { return STATUS_SUCCESS; }

  float GainOf(ULONG channel) const { return m_Gains != nullptr && channel < m_ChannelCount ? m_Gains[channel] : 0; }

 private:
  float* m_Gains = nullptr;
};

// Selector 140: one setting byte per unit, kept in "Settings" only.
class FeatureSettingControl final : public CDevSpecificBaseUnit {
 public:
  FeatureSettingControl(PUNKNOWN outer, ULONG unitId) : CDevSpecificBaseUnit(outer, unitId) {}

  NTSTATUS InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject);
  NTSTATUS SetSwitchValue(UCHAR value) override;

 private:
  ULONG m_Selector = 0;
  PDEVICE_OBJECT m_DeviceObject = nullptr;
};

// Where a feature unit's controls come from: their pool tag and the answer to a failed allocation.
struct FeatureControlPool {
  ULONG Tag;
  NTSTATUS AllocationFailure;
};

// Create one control of a feature unit and attach it to the HAL and the unit; *nextUnitId moves
// on when it was attached. STATUS_NOT_IMPLEMENTED for the selectors this build has no control
// for (3, 4, 5, 10, 12, 141, 142).
NTSTATUS CreateFeatureControl(CUSBUnit* featureUnit, CAudioHal* hal, const FeatureControlPool& pool, ULONG selector,
                              ULONG* nextUnitId);

// The controls a feature unit made: selector and unit id of each, up to Capacity.
struct CreatedFeatureControls {
  ULONG* Selectors;
  ULONG* Ids;
  ULONG Capacity;
  ULONG Count;
};

// The feature unit's initialisation: a control for each listed selector that a channel supports,
// in list order, numbered from the HAL's unit count; the first failure ends it. created may be
// null.
NTSTATUS CreateFeatureControls(CUSBUnit* featureUnit, FeatureControlInterface* feature, CAudioHal* hal,
                               const FeatureControlPool& pool, const ULONG* selectors, ULONG selectorCount,
                               CreatedFeatureControls* created);
