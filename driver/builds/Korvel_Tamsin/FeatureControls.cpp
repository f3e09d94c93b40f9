// Feature controls of the second build; paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/FeatureControls.h"

#include <ipps.h>

#include "common/CoreTrace.h"
#include "engine/StreamEngine.h"
#include "effects/TablePowF.h"
#include "interfaces/SettingsAccess.h"
#include "uac1/Uac1UnitChildren.h"
#include "units/UsbUnitValues.h"

namespace {

// This is the lowest LONG. As a level it means silence: LinearGain turns it into 0, and
// FeatureGainControl::SetVolumeValue passes it to the device without clamping.
constexpr LONG kMinusInfinity = LONG(0x80000000);

float LinearGain(LONG level) {
  if (level == kMinusInfinity) {
    return 0.0f;
  }
  // 16.16 dB becomes an amplitude factor of 10^(dB/20). For example, -6 dB (-393216) gives
  // 10^-0.3, about 0.50, and 0 dB gives 1.0.
  return TablePowF(10.0f, (static_cast<float>(level) / 65536.0f) / 20.0f);
}

// The feature unit outlives its controls; they keep its interface without a reference.
NTSTATUS QueryFeatureControl(IUnknown* featureUnit, FeatureControlInterface** feature) {
  PVOID out = nullptr;
  const NTSTATUS status = featureUnit->QueryInterface(IID_FeatureControlInterface, &out);
  // On failure *feature is left as it was.
  if (NT_SUCCESS(status)) {
    *feature = static_cast<FeatureControlInterface*>(out);
    (*feature)->Release();
  }
  return status;
}

}  // namespace

NTSTATUS FeatureChannelMap::Build(FeatureControlInterface* feature, ULONG selector) {
  ULONG channels = 0;
  NTSTATUS status = feature->GetChannelCount(selector, &channels);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Count is cleared only after the channel count has been read. A failed read therefore returns
  // early and leaves the previous map intact.
  Count = 0;
  for (ULONG channel = 0; channel < channels && Count < kCapacity; ++channel) {
    ULONG supported = 0;
    // A channel whose query fails counts as unsupported. With 3 channels where channel 1 lacks the
    // selector, the map becomes {0, 2} with Count 2; map positions stay dense while the device
    // numbers keep their gaps.
    if (NT_SUCCESS(feature->IsChannelSupported(selector, channel, &supported)) && supported != 0) {
      Channels[Count++] = channel;
    }
  }
  return STATUS_SUCCESS;
}

BOOLEAN FeatureChannelMap::LeaveMasterBesideChannels() {
  // This applies only when master channel 0 heads the map and at least one other channel follows
  // it. A master alone, or a map without channel 0, is left unchanged.
  if (Count < 2 || Channels[0] != 0) {
    return FALSE;
  }
  // The entries shift down over the master, so {0, 1, 2} becomes {1, 2} with Count 2.
  for (ULONG i = 1; i < Count; ++i) {
    Channels[i - 1] = Channels[i];
  }
  --Count;
  Skipped = 1;
  return TRUE;
}

// ---- FeatureMuteControl, FeatureBoolControl ----

// The unit, the channels that declare the selector and a value for each of them.
NTSTATUS FeatureMuteControl::QueryFeature(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject) {
  // m_Feature must be set before Build, which queries through it. The values are then set up from
  // the map's count.
  NTSTATUS status = QueryFeatureControl(featureUnit, &m_Feature);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_Selector = selector;
  m_DeviceObject = deviceObject;
  status = m_Map.Build(m_Feature, selector);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return InitValues(0, m_Map.Count, kTagMute);
}

NTSTATUS FeatureMuteControl::InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = QueryFeature(featureUnit, selector, deviceObject);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    UCHAR value = 0;
    if (!NT_SUCCESS(m_Feature->GetBoolValue(m_Selector, DeviceChannel(channel), &value))) {
      CoreTrace(TRACE_LEVEL_ERROR, "FeatureMuteControl::Init: unit %u channel %u unreadable", m_UnitId, channel);
    }
    // If the device read failed, value is still 0 here, and only a stored setting can change it.
    AccessChannelValue(m_DeviceObject, kSettingsRead, m_UnitId, m_TerminalTypeIndex, channel, &value, sizeof(value));
    m_Values[channel] = value;
  }
  return STATUS_SUCCESS;
}

// A device stalls a request to a channel whose bmaControls lack the selector, so only the
// channels that declare it are reached, as for mute.
NTSTATUS FeatureBoolControl::InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = QueryFeature(featureUnit, selector, deviceObject);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // A channel without a stored value takes the one before it.
  UCHAR value = 0;
  // The first channel with nothing stored takes 0. No device read is made, unlike mute.
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    AccessChannelValue(m_DeviceObject, kSettingsRead, m_UnitId, m_TerminalTypeIndex, StoredChannel(channel), &value,
                       sizeof(value));
    m_Values[channel] = value;
  }
  return STATUS_SUCCESS;
}

void FeatureMuteControl::Persist(ULONG channel) {
  // The value is written under the StoredChannel key, which is the same key InitControl reads
  // back.
  AccessChannelValue(m_DeviceObject, kSettingsWrite, m_UnitId, m_TerminalTypeIndex, StoredChannel(channel),
                     &m_Values[channel], sizeof(UCHAR));
}

NTSTATUS FeatureMuteControl::GetOnOffValue(ULONG channel, UCHAR* value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount || value == nullptr || m_Feature == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // This reads the device live. m_Values is neither consulted nor updated.
  return m_Feature->GetBoolValue(m_Selector, DeviceChannel(channel), value);
}

NTSTATUS FeatureMuteControl::SetOnOffValue(ULONG channel, UCHAR value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount || m_Feature == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The cache and the stored setting change only after the device accepts the value, so a refusal
  // leaves both as they were.
  const NTSTATUS status = m_Feature->SetBoolValue(m_Selector, DeviceChannel(channel), value);
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "FeatureMuteControl::SetOnOffValue: unit %u channel %u refused 0x%08X", m_UnitId,
              channel, status);
    return status;
  }
  m_Values[channel] = value;
  Persist(channel);
  return STATUS_SUCCESS;
}

NTSTATUS FeatureMuteControl::Update() {
  PAGED_CODE();
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    UCHAR value = 0;
    // The first failing channel ends the pass. Channels before it have already been cached and
    // stored.
    const NTSTATUS status = m_Feature->GetBoolValue(m_Selector, DeviceChannel(channel), &value);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    m_Values[channel] = value;
    Persist(channel);
  }
  return STATUS_SUCCESS;
}

// A refusal is traced and the other channels still get their values; the first one is answered.
NTSTATUS FeatureMuteControl::ReapplyAll(NTSTATUS noChannels) {
  if (m_ChannelCount == 0) {
    // noChannels decides what a control without channels answers: RestoreValues gives success for
    // mute and STATUS_INVALID_PARAMETER for a bool control.
    return noChannels;
  }
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    // SetOnOffValue also writes each reapplied value back to the store.
    const NTSTATUS status = SetOnOffValue(channel, m_Values[channel]);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) {
      result = status;
    }
  }
  return result;
}

NTSTATUS FeatureMuteControl::RestoreValues() {
  PAGED_CODE();
  return ReapplyAll(STATUS_SUCCESS);
}

NTSTATUS FeatureBoolControl::RestoreValues() {
  PAGED_CODE();
  return ReapplyAll(STATUS_INVALID_PARAMETER);
}

NTSTATUS FeatureMuteControl::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  CBooleanBaseUnit::NotifyTypeChange(terminalTypeIndex, callbackObject);
  // The cached values are sent to the device again, but not stored again. A refusal is only
  // traced, and the result is success regardless.
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    const NTSTATUS status = m_Feature->SetBoolValue(m_Selector, DeviceChannel(channel), m_Values[channel]);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "FeatureMuteControl::NotifyTypeChange: unit %u channel %u 0x%08X", m_UnitId, channel,
                status);
    }
  }
  NotifyUnitChanged(callbackObject, m_UnitId);
  return STATUS_SUCCESS;
}

// ---- FeatureVolumeControl ----

NTSTATUS FeatureVolumeControl::InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = QueryFeatureControl(featureUnit, &m_Feature);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_Selector = selector;
  m_DeviceObject = deviceObject;
  LONG maximum = 0;
  LONG minimum = 0;
  LONG resolution = 0;
  // Each step runs only if the one before it succeeded. The master is removed from the map before
  // Init, so the control's channels exclude it; a map of {0, 1, 2} ends with two channels and the
  // master at 0 dB.
  status = m_Map.Build(m_Feature, selector);
  if (NT_SUCCESS(status)) {
    if (m_Map.LeaveMasterBesideChannels()) {
      PutMasterAtUnity();
    }
    status = m_Feature->GetLevelRange(selector, &maximum, &minimum, &resolution);
  }
  if (NT_SUCCESS(status)) {
    status = Init(0, m_Map.Count, maximum, minimum, resolution);
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // As for mute: the device's level, replaced by the stored one where there is one.
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    LONG value = 0;
    if (!NT_SUCCESS(m_Feature->GetLevelValue(m_Selector, m_Map.Channels[channel], &value))) {
      CoreTrace(TRACE_LEVEL_ERROR, "FeatureVolumeControl::Init: unit %u channel %u unreadable", m_UnitId, channel);
    }
    AccessChannelValue(m_DeviceObject, kSettingsRead, m_UnitId, m_TerminalTypeIndex, StoredChannel(channel), &value,
                       sizeof(value));
    // Clamping here also bounds a stored level that lies outside the device's current range.
    m_Values[channel] = Clamp(value);
  }
  return STATUS_SUCCESS;
}

// The master the channels are heard through, at 0 dB: what a client reads back from the
// channels is then what it hears. A master that refuses keeps its level.
void FeatureVolumeControl::PutMasterAtUnity() {
  constexpr ULONG kMaster = 0;
  constexpr LONG kUnity = 0;
  // Channel 0 is the master, and level 0 in 16.16 form is 0 dB.
  const NTSTATUS status = m_Feature->SetLevelValue(m_Selector, kMaster, kUnity);
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_WARNING, "FeatureVolumeControl: unit %u master kept its level: 0x%08X", m_UnitId, status);
  }
}

// A level below the minimum, minus infinity included, is the device's lowest level.
LONG FeatureVolumeControl::Clamp(LONG value) const {
  // For example, with a range of -127 dB to 0 dB, a request of +6 dB (393216) becomes 0.
  if (value > m_Maximum) {
    return m_Maximum;
  }
  return value < m_Minimum ? m_Minimum : value;
}

void FeatureVolumeControl::Persist(ULONG channel) {
  AccessChannelValue(m_DeviceObject, kSettingsWrite, m_UnitId, m_TerminalTypeIndex, StoredChannel(channel),
                     &m_Values[channel], sizeof(LONG));
}

NTSTATUS FeatureVolumeControl::GetVolumeValue(ULONG channel, LONG* value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount || value == nullptr || m_Feature == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // This returns the device's level as read, unclamped and uncached.
  return m_Feature->GetLevelValue(m_Selector, m_Map.Channels[channel], value);
}

NTSTATUS FeatureVolumeControl::SetVolumeValue(ULONG channel, LONG value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount || m_Feature == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The level cached and stored is the clamped one, so reading m_Values gives what was actually
  // sent.
  const LONG clamped = Clamp(value);
  const NTSTATUS status = m_Feature->SetLevelValue(m_Selector, m_Map.Channels[channel], clamped);
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "FeatureVolumeControl::SetVolumeValue: unit %u channel %u refused 0x%08X", m_UnitId,
              channel, status);
    return status;
  }
  m_Values[channel] = clamped;
  Persist(channel);
  return STATUS_SUCCESS;
}

NTSTATUS FeatureVolumeControl::Update() {
  PAGED_CODE();
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    LONG value = 0;
    const NTSTATUS status = m_Feature->GetLevelValue(m_Selector, m_Map.Channels[channel], &value);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // The device's level is cached and stored as read, without clamping.
    m_Values[channel] = value;
    Persist(channel);
  }
  return STATUS_SUCCESS;
}

// The device forgets its levels when reset or powered down; they are sent to it again.
NTSTATUS FeatureVolumeControl::RestoreValues() {
  PAGED_CODE();
  NTSTATUS result = STATUS_SUCCESS;
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    // Every channel is tried, and the first failure is the result. Each accepted level is also
    // stored again.
    const NTSTATUS status = SetVolumeValue(channel, m_Values[channel]);
    if (!NT_SUCCESS(status) && NT_SUCCESS(result)) {
      result = status;
    }
  }
  return result;
}

NTSTATUS FeatureVolumeControl::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  CVolumeBaseUnit::NotifyTypeChange(terminalTypeIndex, callbackObject);
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    // As with mute: the cached levels are sent again, failures are only traced, and nothing is
    // stored.
    const NTSTATUS status = m_Feature->SetLevelValue(m_Selector, m_Map.Channels[channel], m_Values[channel]);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "FeatureVolumeControl::NotifyTypeChange: unit %u channel %u 0x%08X", m_UnitId,
                channel, status);
    }
  }
  NotifyUnitChanged(callbackObject, m_UnitId);
  return STATUS_SUCCESS;
}

// ---- FeatureGainControl ----

FeatureGainControl::~FeatureGainControl() {
  // This frees the gain table allocated by InitControl.
  if (m_Gains != nullptr) {
    ExFreePool(m_Gains);
    m_Gains = nullptr;
  }
}

NTSTATUS FeatureGainControl::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = FeatureVolumeControl::NonDelegatingQueryInterface(iid, out);
  // The base interfaces are tried first. Only when they fail, out is non-null and the DSP unit
  // interface is asked for does this object answer.
  if (NT_SUCCESS(status) || out == nullptr || !IsEqualGUID(iid, IID_DspUnitInterface)) {
    return status;
  }
  return AnswerInterface(static_cast<DspUnitInterface*>(this), out);
}

NTSTATUS FeatureGainControl::InitControl(IUnknown* featureUnit, ULONG selector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = FeatureVolumeControl::InitControl(featureUnit, selector, deviceObject);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The table holds one float more than there are channels and starts zeroed. Two channels take 12
  // bytes, and the extra slot stays 0.
  const SIZE_T bytes = (static_cast<SIZE_T>(m_ChannelCount) + 1) * sizeof(float);
  m_Gains = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagVolume));
  if (m_Gains == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  RtlZeroMemory(m_Gains, bytes);
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    m_Gains[channel] = LinearGain(m_Values[channel]);
  }
  return STATUS_SUCCESS;
}

// The level is stored only when the device took it; the gain is the host-side effect the caller
// asked for and follows the request whatever the device made of it.
NTSTATUS FeatureGainControl::SetVolumeValue(ULONG channel, LONG value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount || m_Feature == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Minus infinity bypasses Clamp, so its gain is 0 rather than that of the device's lowest level.
  const LONG level = value == kMinusInfinity ? value : Clamp(value);
  const NTSTATUS status = m_Feature->SetLevelValue(m_Selector, m_Map.Channels[channel], level);
  if (NT_SUCCESS(status)) {
    m_Values[channel] = level;
    Persist(channel);
  } else {
    CoreTrace(TRACE_LEVEL_ERROR, "FeatureGainControl::SetVolumeValue: unit %u channel %u device 0x%08X", m_UnitId,
              channel, status);
  }
  if (m_Gains != nullptr) {
    m_Gains[channel] = LinearGain(level);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FeatureGainControl::Update() {
  PAGED_CODE();
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    LONG value = 0;
    const NTSTATUS status = m_Feature->GetLevelValue(m_Selector, m_Map.Channels[channel], &value);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    // Going through SetVolumeValue keeps the gain in step with the device level. The level is also
    // sent back to the device and stored.
    SetVolumeValue(channel, value);
  }
  return STATUS_SUCCESS;
}

NTSTATUS FeatureGainControl::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  // A missing format, buffer or gain table, or a non-PCM tag, leaves the samples untouched and
  // still reports success.
  if (format == nullptr || data == nullptr || m_Gains == nullptr || EffectiveFormatTag(*format) != WAVE_FORMAT_PCM) {
    return STATUS_SUCCESS;
  }
  // Only channels with a gain of their own are scaled; the rest pass unchanged.
  ULONG channels = format->Format.nChannels < m_ChannelCount ? format->Format.nChannels : m_ChannelCount;
  if (channels > kEngineMaxChannels) {
    channels = kEngineMaxChannels;
  }
  // data is an array of per-channel float pointers, each holding frames samples that are scaled in
  // place. A 4-channel stream against a 2-channel control has only its first 2 channels scaled.
  auto** buffers = static_cast<float**>(data);
  for (ULONG c = 0; c < channels; ++c) {
    ippsMulC_32f_I(m_Gains[c], buffers[c], static_cast<int>(frames));
  }
  return STATUS_SUCCESS;
}

// ---- FeatureSettingControl ----

NTSTATUS FeatureSettingControl::InitControl(IUnknown*, ULONG selector, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_Selector = selector;
  m_DeviceObject = deviceObject;
  NTSTATUS status = Init(0);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  UCHAR value = 0;
  // The setting is stored per unit, not per channel. The base SetSwitchValue is called directly so
  // that the value just read is not written back to the store.
  AccessUnitValue(m_DeviceObject, kSettingsRead, m_UnitId, &value, sizeof(value));
  CDevSpecificBaseUnit::SetSwitchValue(value);
  return STATUS_SUCCESS;
}

NTSTATUS FeatureSettingControl::SetSwitchValue(UCHAR value) {
  PAGED_CODE();
  // The value is kept even when the write fails, and the write's status is what the caller gets.
  CDevSpecificBaseUnit::SetSwitchValue(value);
  return AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &value, sizeof(value));
}

// ---- CreateFeatureControl ----

namespace {

template <typename Control>
NTSTATUS AttachControl(CUSBUnit* featureUnit, CAudioHal* hal, const FeatureControlPool& pool, ULONG selector,
                       ULONG unitId) {
  // The control gets the caller's unit id. A failed allocation answers the status the pool
  // prescribes.
  auto* control = new (NonPagedPoolNx, pool.Tag) Control(nullptr, unitId);
  if (control == nullptr) {
    return pool.AllocationFailure;
  }
  IUnknown* unit = static_cast<IUnknown*>(static_cast<UsbUnitInterface*>(featureUnit));
  // InitControl runs inside AttachChildUnit with the HAL's device object, and its status is what
  // is returned.
  return AttachChildUnit(featureUnit, hal, control,
                         [&](Control* c) { return c->InitControl(unit, selector, hal->GetDeviceObject()); });
}

using ControlFactory = NTSTATUS (*)(CUSBUnit*, CAudioHal*, const FeatureControlPool&, ULONG, ULONG);

// selector: the control class that serves it
struct FeatureControlRow {
  ULONG Selector;
  ControlFactory Create;
};
// Selectors 7 and 144 share one class. Selectors 130, 140 and 144 have kSelectorVendorBit set.
constexpr FeatureControlRow kFeatureControls[] = {
    {1, AttachControl<FeatureMuteControl>},   {2, AttachControl<FeatureVolumeControl>},
    {7, AttachControl<FeatureBoolControl>},   {144, AttachControl<FeatureBoolControl>},
    {130, AttachControl<FeatureGainControl>}, {140, AttachControl<FeatureSettingControl>},
};

}  // namespace

NTSTATUS CreateFeatureControl(CUSBUnit* featureUnit, CAudioHal* hal, const FeatureControlPool& pool, ULONG selector,
                              ULONG* nextUnitId) {
  PAGED_CODE();
  for (const FeatureControlRow& row : kFeatureControls) {
    if (row.Selector != selector) {
      continue;
    }
    // Only the first row that matches is used. The id advances only when creation succeeds, so a
    // failed selector leaves its id free.
    const NTSTATUS status = row.Create(featureUnit, hal, pool, selector, *nextUnitId);
    if (NT_SUCCESS(status)) {
      ++*nextUnitId;
    }
    return status;
  }
  // Tone, loudness, input gain pad and the further vendor controls have no control here.
  CoreTrace(TRACE_LEVEL_ERROR, "CreateFeatureControl: selector %u not implemented", selector);
  return STATUS_NOT_IMPLEMENTED;
}

NTSTATUS CreateFeatureControls(CUSBUnit* featureUnit, FeatureControlInterface* feature, CAudioHal* hal,
                               const FeatureControlPool& pool, const ULONG* selectors, ULONG selectorCount,
                               CreatedFeatureControls* created) {
  PAGED_CODE();
  // Ids follow the HAL's current unit count. With 5 units and selectors {1, 2}, the controls get
  // ids 5 and 6.
  ULONG nextId = hal->GetUnitCount();
  for (ULONG i = 0; i < selectorCount; ++i) {
    ULONG channel = 0;
    // A selector that no channel declares is skipped and consumes no id.
    if (!NT_SUCCESS(FirstSupportedChannel(feature, selectors[i], &channel))) {
      continue;
    }
    const ULONG id = nextId;
    const NTSTATUS status = CreateFeatureControl(featureUnit, hal, pool, selectors[i], &nextId);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "CreateFeatureControls: unit %u selector %u 0x%08X", featureUnit->GetUnitId(),
                selectors[i], status);
      // The first failed creation stops the loop, and the remaining selectors are not tried.
      return status;
    }
    // Once Capacity is reached, further controls are still created but are no longer listed.
    if (created != nullptr && created->Count < created->Capacity) {
      created->Selectors[created->Count] = selectors[i];
      created->Ids[created->Count] = id;
      ++created->Count;
    }
  }
  return STATUS_SUCCESS;
}
