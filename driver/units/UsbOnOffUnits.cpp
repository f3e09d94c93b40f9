// USB on/off units: mute, AGC, loudness, the type-18 switch and the software switches.
#include "common/CoreTrace.h"
#include "interfaces/SettingsAccess.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

// Tells the callback object's registrants, through ExNotifyCallback, that the unit's values
// changed, with a message carrying the unit id; a null callback object sends nothing.
void NotifyUnitChanged(PCALLBACK_OBJECT callbackObject, ULONG unitId) {
  if (callbackObject == nullptr) return;
  HalNotifyMessage message;
  message.Kind = 1;
  message.Code = 1;
  message.UnitId = unitId;
  message.Zero = 0;
  ExNotifyCallback(callbackObject, &message, nullptr);
}

namespace {

// Only mute, AGC, loudness and the type-18 switch forward writes to the feature unit; the software
// switches keep their values in the cache alone.
bool WritesDevice(ULONG typeCode) {
  return typeCode == kUnitMute || typeCode == kUnitAgc || typeCode == kUnitLoudness || typeCode == kUnitSwitch18;
}

// Switch22 is never refreshed from the device, switch23 and switch24 only over their visible
// channels, and every other type over all channels.
OnOffUpdate UpdateWalkOf(ULONG typeCode) {
  if (typeCode == kUnitSwitch22) return OnOffUpdate::None;
  if (typeCode == kUnitSwitch23 || typeCode == kUnitSwitch24) return OnOffUpdate::VisibleChannels;
  return OnOffUpdate::AllChannels;
}

}  // namespace

CUSBOnOffUnit::CUSBOnOffUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode)
    : COnOffBaseUnit(outer, unitId, typeCode),
      m_WritesDevice(WritesDevice(typeCode)),
      m_UpdateWalk(UpdateWalkOf(typeCode)) {}

// Rebuilt on each call, so a store goes under the terminal type index the unit has at that moment.
UsbChannelValues<UCHAR> CUSBOnOffUnit::Persisted() const { return {m_DeviceObject, m_UnitId, m_TerminalTypeIndex}; }

void CUSBOnOffUnit::StoreChannel(ULONG channel, UCHAR value) { Persisted().Store(m_Values, channel, value); }

NTSTATUS CUSBOnOffUnit::SetOnOffValue(ULONG channel, UCHAR value) {
  PAGED_CODE();
  if (channel >= m_ChannelCount) return STATUS_INVALID_PARAMETER;
  // For a unit that writes the device, the device is asked first and the cache follows only on
  // success.
  if (m_WritesDevice) {
    if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
    NTSTATUS status = m_Owner->SetOnOffValue(m_Control, channel, value);
    if (!NT_SUCCESS(status)) {
      // The cache keeps what the device still has, so a refused unmute never shows as done.
      CoreTrace(TRACE_LEVEL_ERROR, "CUSBOnOffUnit::SetOnOffValue: unit %u channel %u refused 0x%08X", m_UnitId, channel,
                status);
      return status;
    }
  }
  StoreChannel(channel, value);
  return STATUS_SUCCESS;
}

// After the base class handles the change, each visible channel reads its saved value under the
// current terminal type index and sends it through SetOnOffValue; failures are only traced,
// listeners are told, and the call still succeeds.
NTSTATUS CUSBOnOffUnit::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  COnOffBaseUnit::NotifyTypeChange(terminalTypeIndex, callbackObject);
  ULONG visible = 0;
  GetNumOfSupportOnOffChannel(&visible);
  for (ULONG channel = 0; channel < visible; ++channel) {
    AccessChannelValue(m_DeviceObject, kSettingsRead, m_UnitId, m_TerminalTypeIndex, channel, &m_Values[channel],
                       sizeof(UCHAR));
    NTSTATUS status = SetOnOffValue(channel, m_Values[channel]);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "CUSBOnOffUnit::NotifyTypeChange: unit %u channel %u 0x%08X", m_UnitId, channel,
                status);
    }
  }
  NotifyUnitChanged(callbackObject, m_UnitId);
  return STATUS_SUCCESS;
}

// The replay callback is SetOnOffValue, so device-writing units send each cached value and every
// unit stores it again.
NTSTATUS CUSBOnOffUnit::RestoreValues() {
  PAGED_CODE();
  return RestoreChannelValues(m_Values, m_ChannelCount,
                              [this](ULONG channel, UCHAR value) { return SetOnOffValue(channel, value); });
}

// Pulls the device's values into the cache through StoreChannel; the first failing read returns at
// once, leaving earlier channels already refreshed.
NTSTATUS CUSBOnOffUnit::Update() {
  PAGED_CODE();
  if (m_UpdateWalk == OnOffUpdate::None) return STATUS_SUCCESS;
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  ULONG channels = m_ChannelCount;
  if (m_UpdateWalk == OnOffUpdate::VisibleChannels) GetNumOfSupportOnOffChannel(&channels);
  for (ULONG channel = 0; channel < channels; ++channel) {
    UCHAR value = 0;
    NTSTATUS status = m_Owner->GetOnOffValue(m_Control, channel, &value);
    if (!NT_SUCCESS(status)) return status;
    StoreChannel(channel, value);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBOnOffUnit::InitControl(FeatureOnOffInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  ULONG channels = 0;
  NTSTATUS status = owner->GetNumOfSupportOnOffChannel(control, &channels);
  // The feature unit's channel count sizes the cache.
  if (NT_SUCCESS(status)) status = Init(0, channels);
  if (!NT_SUCCESS(status)) return status;
  m_DeviceObject = deviceObject;
  m_Control = control;
  m_Owner = owner;
  // The lambda reads a channel's current value from the device and drops its status.
  Persisted().Load(m_Values, m_ChannelCount,
                   [&](ULONG channel, UCHAR* value) { owner->GetOnOffValue(control, channel, value); });
  return STATUS_SUCCESS;
}

NTSTATUS CUSBOnOffUnit::InitSwitch(PVOID, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  // A software switch has one channel and no owner, and its loader reads nothing from the device.
  NTSTATUS status = Init(0, 1);
  if (!NT_SUCCESS(status)) return status;
  m_DeviceObject = deviceObject;
  Persisted().Load(m_Values, 1, [](ULONG, UCHAR*) {});
  return STATUS_SUCCESS;
}

// ---- CUSBMuteSelectorInputUnit ----

NTSTATUS CUSBMuteSelectorInputUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  NTSTATUS status = CUSBOnOffUnit::NonDelegatingQueryInterface(iid, out);
  // Only when the base class has no answer is the selector input interface offered.
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_SelectorInputInterface)) {
    return AnswerInterface(static_cast<SelectorInputInterface*>(this), out);
  }
  return status;
}

// Selector changes need no work here; the unit only records the selected input and the input
// number.
NTSTATUS CUSBMuteSelectorInputUnit::SelectorChanging(ULONG, ULONG) { return STATUS_SUCCESS; }

NTSTATUS CUSBMuteSelectorInputUnit::SetSelectedInput(ULONG input) {
  m_SelectedInput = input;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBMuteSelectorInputUnit::SetInputNumber(ULONG input) {
  m_InputNumber = input;
  return STATUS_SUCCESS;
}
