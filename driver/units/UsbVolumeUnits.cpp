// USB volume-kind units: volume, bass, mid, treble, the further control, the chip volume and
// the software gain. Levels are 16.16 dB; 0x80000000 stands for minus infinity.
#include <ipps.h>

#include "common/CoreTrace.h"
#include "interfaces/SettingsAccess.h"
#include "engine/StreamEngine.h"
#include "effects/TablePowF.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

namespace {

// Equal to the lowest LONG, so SetChannel must test for it before Clamp, which would otherwise
// pull it up to the minimum.
constexpr LONG kMinusInfinity = static_cast<LONG>(0x80000000);
constexpr ULONG kAllChannels = 0xFFFFFFFF;

// Assumes minimum <= maximum; the minimum is checked first.
LONG Clamp(LONG value, LONG minimum, LONG maximum) {
  if (value < minimum) return minimum;
  return value > maximum ? maximum : value;
}

// Takes the 16.16 level down to dB and then to the linear amplitude 10^(dB/20). For example,
// -393216 is -6 dB, which gives about 0.501. Minus infinity gives 0, which is silence.
float GainOf(LONG level) {
  if (level == kMinusInfinity) return 0.0f;
  return TablePowF(10.0f, (static_cast<float>(level) / 65536.0f) / 20.0f);
}

}  // namespace

CUSBVolumeUnit::CUSBVolumeUnit(PUNKNOWN outer, ULONG unitId, ULONG typeCode, VolumeKind kind)
    : CVolumeBaseUnit(outer, unitId, typeCode), m_Kind(kind) {}

// Rounds toward zero. With step 256, -1000 % 256 is -232, so the result is -768. The chip kind and
// a zero step leave the value as it is.
LONG CUSBVolumeUnit::RoundToResolution(LONG value) const {
  if (m_Step == 0 || m_Kind == VolumeKind::Chip) return value;
  return value - value % m_Step;  // toward zero: the remainder has the value's sign
}

// The grid step at or below the value whatever its sign, in 64 bits so no step wraps; a
// resolution that is no step leaves the value as it is.
LONG CUSBVolumeUnit::FloorToResolution(LONG value) const {
  // Example: with step 256, -1000 gives quotient -3, and the negative remainder lowers it to -4,
  // so -1024 is then clamped into [m_Minimum, m_Maximum].
  if (m_Step <= 0) return value;
  const LONGLONG step = m_Step;
  LONGLONG quotient = LONGLONG(value) / step;
  if (LONGLONG(value) % step != 0 && value < 0) --quotient;
  const LONGLONG floored = quotient * step;
  return floored < m_Minimum ? m_Minimum : floored > m_Maximum ? m_Maximum : LONG(floored);
}

// Volume, chip, software gain and floor pass minus infinity through unchanged. Tone and further
// send the rounded minimum instead. Volume and software gain clamp again because rounding toward
// zero can leave the range: with [-1000, -900] and step 256, the minimum rounds to -768, which is
// clamped to -900.
LONG CUSBVolumeUnit::DeviceValue(LONG clamped, bool minusInfinity) const {
  if (minusInfinity && (m_Kind == VolumeKind::Volume || m_Kind == VolumeKind::Chip ||
                        m_Kind == VolumeKind::SoftwareGain || m_Kind == VolumeKind::Floor)) {
    return kMinusInfinity;  // the owner turns it into the device's silence value
  }
  if (m_Kind == VolumeKind::Floor) return FloorToResolution(clamped);
  LONG rounded = RoundToResolution(minusInfinity ? m_Minimum : clamped);
  if (m_Kind == VolumeKind::Volume || m_Kind == VolumeKind::SoftwareGain)
    rounded = Clamp(rounded, m_Minimum, m_Maximum);
  return rounded;
}

UsbChannelValues<LONG> CUSBVolumeUnit::Persisted() const { return {m_DeviceObject, m_UnitId, m_TerminalTypeIndex}; }

void CUSBVolumeUnit::StoreChannel(ULONG channel, LONG value) {
  Persisted().Store(m_Values, channel, value);
  OnValueStored(channel, value);
}

void CUSBVolumeUnit::OnValueStored(ULONG, LONG) {}

NTSTATUS CUSBVolumeUnit::GetVolumeValue(ULONG channel, LONG* value) {
  // The further control treats the all-channels id as a read of channel 0.
  if (m_Kind == VolumeKind::Further && channel == kAllChannels) channel = 0;
  if (m_Values == nullptr || channel >= m_ChannelCount || value == nullptr) return STATUS_INVALID_PARAMETER;
  *value = m_Values[channel];
  return STATUS_SUCCESS;
}

NTSTATUS CUSBVolumeUnit::SetChannel(ULONG channel, LONG value) {
  // The cached value keeps minus infinity, except for the further kind, which caches the minimum.
  // The floor kind caches the clamped request, not the floored value. The cache and the registry
  // change only after the owner accepts the value, so a refusal leaves both untouched.
  const bool minusInfinity = value == kMinusInfinity;
  LONG cached = minusInfinity ? kMinusInfinity : Clamp(value, m_Minimum, m_Maximum);
  if (minusInfinity && m_Kind == VolumeKind::Further) cached = m_Minimum;
  const LONG deviceValue = DeviceValue(cached, minusInfinity);
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = m_Owner->SetVolumeValue(m_Control, channel, deviceValue);
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "CUSBVolumeUnit::SetChannel: unit %u channel %u refused 0x%08X", m_UnitId, channel,
              status);
    return status;
  }
  StoreChannel(channel, cached);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBVolumeUnit::SetVolumeValue(ULONG channel, LONG value) {
  PAGED_CODE();
  // Channels are set in order and the loop stops at the first refusal; channels already set keep
  // their new values.
  if (m_Kind == VolumeKind::Further && channel == kAllChannels) {
    for (ULONG c = 0; c < m_ChannelCount; ++c) {
      NTSTATUS status = SetChannel(c, value);
      if (!NT_SUCCESS(status)) return status;
    }
    return STATUS_SUCCESS;
  }
  if (m_Values == nullptr || channel >= m_ChannelCount) return STATUS_INVALID_PARAMETER;
  return SetChannel(channel, value);
}

// Each channel's saved value overwrites the cache and is then sent through SetVolumeValue, so each
// kind's conversion applies. A refusal is only traced. Channels at or above channels are left as
// they are.
void CUSBVolumeUnit::LoadSavedValues(ULONG channels) {
  for (ULONG channel = 0; channel < channels; ++channel) {
    AccessChannelValue(m_DeviceObject, kSettingsRead, m_UnitId, m_TerminalTypeIndex, channel, &m_Values[channel],
                       sizeof(LONG));
    NTSTATUS status = SetVolumeValue(channel, m_Values[channel]);
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_ERROR, "CUSBVolumeUnit::LoadSavedValues: unit %u channel %u 0x%08X", m_UnitId, channel,
                status);
    }
  }
}

// After the base call, only the channel count that GetNumOfSupportVolumeChannel reports is
// reloaded. The result is success whatever the reload did.
NTSTATUS CUSBVolumeUnit::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  CVolumeBaseUnit::NotifyTypeChange(terminalTypeIndex, callbackObject);
  ULONG visible = 0;
  GetNumOfSupportVolumeChannel(&visible);
  LoadSavedValues(visible);
  NotifyUnitChanged(callbackObject, m_UnitId);
  return STATUS_SUCCESS;
}

// Goes through SetVolumeValue so the per-kind conversion applies. A zero channel count answers
// STATUS_INVALID_PARAMETER.
NTSTATUS CUSBVolumeUnit::RestoreValues() {
  PAGED_CODE();
  return RestoreChannelValues(m_Values, m_ChannelCount,
                              [this](ULONG channel, LONG value) { return SetVolumeValue(channel, value); });
}

// Any device read failure stops at once; channels already handled keep their updates. For the
// volume kind, the result reports whether anything changed: STATUS_UNSUCCESSFUL means every
// channel matched its rounded cache. Software gain sends the device value back through SetChannel
// so its linear gain follows. The other kinds store the value without comparing.
NTSTATUS CUSBVolumeUnit::Update() {
  PAGED_CODE();
  if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
  bool changed = false;
  NTSTATUS status = STATUS_SUCCESS;
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) {
    LONG value = 0;
    status = m_Owner->GetVolumeValue(m_Control, channel, &value);
    if (!NT_SUCCESS(status)) return status;
    switch (m_Kind) {
      case VolumeKind::Volume:
        // Every channel is compared, so a later change is not hidden behind an unchanged one.
        if (value == RoundToResolution(m_Values[channel])) continue;
        CoreTrace(TRACE_LEVEL_INFORMATION, "CUSBVolumeUnit::Update: unit %u channel %u now %d", m_UnitId, channel,
                  value);
        changed = true;
        StoreChannel(channel, value);
        break;
      case VolumeKind::SoftwareGain:
        status = SetChannel(channel, value);
        if (!NT_SUCCESS(status)) return status;
        break;
      default:
        StoreChannel(channel, value);
        break;
    }
  }
  if (m_Kind == VolumeKind::Volume) return changed ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
  return status;
}

// owner must be non-null. The members are set only after the channel count, range and base Init
// all succeed. Each channel then starts from the device value, which a saved registry value
// overrides.
NTSTATUS CUSBVolumeUnit::InitControl(FeatureVolumeInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  ULONG channels = 0;
  LONG maximum = 0;
  LONG minimum = 0;
  LONG resolution = 0;
  NTSTATUS status = owner->GetNumOfSupportVolumeChannel(control, &channels);
  if (NT_SUCCESS(status)) status = owner->GetVolumeRange(control, &maximum, &minimum, &resolution);
  if (NT_SUCCESS(status)) status = Init(0, channels, maximum, minimum, resolution);
  if (!NT_SUCCESS(status)) return status;
  m_DeviceObject = deviceObject;
  m_Control = control;
  m_Owner = owner;
  Persisted().Load(m_Values, m_ChannelCount,
                   [&](ULONG channel, LONG* value) { owner->GetVolumeValue(control, channel, value); });
  return STATUS_SUCCESS;
}

// ---- CUSBSoftwareGainUnit ----

CUSBSoftwareGainUnit::~CUSBSoftwareGainUnit() {
  // Frees the linear gain array that InitGain allocated.
  if (m_Gains != nullptr) {
    ExFreePool(m_Gains);
    m_Gains = nullptr;
  }
}

NTSTATUS CUSBSoftwareGainUnit::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  // Base interfaces are tried first. DSP and selector-input are answered only when the base
  // refuses and out is non-null.
  NTSTATUS status = CUSBVolumeUnit::NonDelegatingQueryInterface(iid, out);
  if (NT_SUCCESS(status) || out == nullptr) return status;
  if (IsEqualGUID(iid, IID_DspUnitInterface)) return AnswerInterface(static_cast<DspUnitInterface*>(this), out);
  if (IsEqualGUID(iid, IID_SelectorInputInterface)) {
    return AnswerInterface(static_cast<SelectorInputInterface*>(this), out);
  }
  return status;
}

NTSTATUS CUSBSoftwareGainUnit::InitGain(FeatureVolumeInterface* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  NTSTATUS status = InitControl(owner, control, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  // Holds one float more than the channel count, all zeroed. Gains come from the levels
  // InitControl just loaded. If the allocation fails, the control stays initialized, but Process
  // and OnValueStored skip their work while m_Gains is null.
  const SIZE_T bytes = (static_cast<SIZE_T>(m_ChannelCount) + 1) * sizeof(float);
  m_Gains = static_cast<float*>(ExAllocatePoolWithTag(NonPagedPoolNx, bytes, kTagVolume));
  if (m_Gains == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  RtlZeroMemory(m_Gains, bytes);
  for (ULONG channel = 0; channel < m_ChannelCount; ++channel) m_Gains[channel] = GainOf(m_Values[channel]);
  return STATUS_SUCCESS;
}

// Keeps the linear gain in step with each stored level. channel is already range-checked by
// SetVolumeValue or bounded by the Update loop.
void CUSBSoftwareGainUnit::OnValueStored(ULONG channel, LONG value) {
  if (m_Gains != nullptr) m_Gains[channel] = GainOf(value);
}

NTSTATUS CUSBSoftwareGainUnit::NotifyTypeChange(ULONG terminalTypeIndex, PCALLBACK_OBJECT callbackObject) {
  PAGED_CODE();
  // The base reloads only the visible channels; all channels are reloaded again afterwards so
  // every gain follows the new terminal type. Both calls notify listeners.
  CUSBVolumeUnit::NotifyTypeChange(terminalTypeIndex, callbackObject);
  LoadSavedValues(m_ChannelCount);
  NotifyUnitChanged(callbackObject, m_UnitId);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBSoftwareGainUnit::Reserved1() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBSoftwareGainUnit::Reserved2() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBSoftwareGainUnit::StartDSP(const WAVEFORMATEXTENSIBLE*) { return STATUS_SUCCESS; }

NTSTATUS CUSBSoftwareGainUnit::StopDSP() { return STATUS_SUCCESS; }

NTSTATUS CUSBSoftwareGainUnit::Reset() { return STATUS_SUCCESS; }

NTSTATUS CUSBSoftwareGainUnit::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  // Missing pointers, an unselected input or a non-PCM tag all leave the samples untouched and
  // still answer success.
  if (format == nullptr || data == nullptr || m_Gains == nullptr) return STATUS_SUCCESS;
  if (m_InputNumber != m_SelectedInput || EffectiveFormatTag(*format) != WAVE_FORMAT_PCM) return STATUS_SUCCESS;
  // Only channels with a gain of their own are scaled; the rest pass unchanged.
  ULONG channels = format->Format.nChannels < m_ChannelCount ? format->Format.nChannels : m_ChannelCount;
  if (channels > kEngineMaxChannels) channels = kEngineMaxChannels;
  // data is one float buffer per channel. Example: a 6-channel stream into a 2-channel unit scales
  // only the first two buffers.
  auto** buffers = static_cast<float**>(data);
  for (ULONG c = 0; c < channels; ++c) ippsMulC_32f_I(m_Gains[c], buffers[c], static_cast<int>(frames));
  return STATUS_SUCCESS;
}

// Only the input numbers matter to Process, so a coming change needs no work here.
NTSTATUS CUSBSoftwareGainUnit::SelectorChanging(ULONG, ULONG) { return STATUS_SUCCESS; }

NTSTATUS CUSBSoftwareGainUnit::SetSelectedInput(ULONG input) {
  // Process scales only while this equals m_InputNumber.
  m_SelectedInput = input;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBSoftwareGainUnit::SetInputNumber(ULONG input) {
  m_InputNumber = input;
  return STATUS_SUCCESS;
}
