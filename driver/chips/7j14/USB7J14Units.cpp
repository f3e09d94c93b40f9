// 7J14 and 7J29 descriptor units; paged, PASSIVE_LEVEL.
#include "chips/7j14/USB7J14Units.h"

#include "units/FeatureLevels.h"
#include "uac1/Uac1Requests.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

namespace {

// On/off controls accept only this entry; level controls reach other entries through WireChannel.
constexpr ULONG kMasterChannel = 0;
// A level is two little-endian bytes, signed 1/256 dB as the device gives it.
constexpr ULONG kLevelBytes = 2;
constexpr ULONG kToneBytes = 1;

// Bass, mid and treble are one signed byte in 1/4 dB; every other level is the mapped one.
BOOLEAN IsTone(ULONG Control) { return Control >= kUac1ControlBass && Control <= kUac1ControlTreble; }

}  // namespace

// --- feature units ---

CUSB7J14FeatureUnit::CUSB7J14FeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Uac1FeatureVariant& Variant,
                                         const Chip7J14LevelMapping& Levels)
    : CUSB10FeatureUnit(Outer, UnitId, Variant), m_Levels(Levels) {}

NTSTATUS CUSB7J14FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  // A unit without a mute control is refused before the class initialization runs, so no part of
  // it is set up.
  if (!Supports(kUac1ControlMute)) {
    HalTraceError("%s::InitFeatureUnit unit %u has no mute control", m_Levels.Name, m_UnitId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return CUSB10FeatureUnit::InitFeatureUnit();
}

BOOLEAN CUSB7J14FeatureUnit::EntryHas(ULONG Control, ULONG Entry) const {
  // Control selector n is bit n - 1 of the entry's bmaControls; a selector outside 1 to 16 is
  // never supported. Example: volume, selector 2, tests bit 1.
  return Control >= 1 && Control <= 16 && (Fields().bmaControls(Entry) & (1u << (Control - 1))) != 0;
}

NTSTATUS CUSB7J14FeatureUnit::GetNumOfSupportOnOffChannel(ULONG, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor()) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB7J14FeatureUnit::GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) {
  PAGED_CODE();
  if (Channel != kMasterChannel || Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR byte = 0;
  // One byte, read from the master entry whatever the control.
  const NTSTATUS status = Request(FALSE, kUac1GetCur, Control, kMasterChannel, &byte, 1);
  // On failure *Value is left as it was.
  if (NT_SUCCESS(status)) {
    *Value = byte;
  }
  return status;
}

NTSTATUS CUSB7J14FeatureUnit::SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) {
  PAGED_CODE();
  if (Channel != kMasterChannel) {
    return STATUS_INVALID_PARAMETER;
  }
  return Request(FALSE, kUac1SetCur, Control, kMasterChannel, &Value, 1);
}

NTSTATUS CUSB7J14FeatureUnit::GetNumOfSupportVolumeChannel(ULONG Control, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor()) {
    return STATUS_INVALID_PARAMETER;
  }
  // The descriptor's count of channels for this control, which WireChannel uses to place a logical
  // channel.
  return Controls().ChannelCount(Control, Count);
}

NTSTATUS CUSB7J14FeatureUnit::WireChannel(ULONG Control, ULONG Channel, ULONG* Wire) {
  ULONG count = 0;
  const NTSTATUS status = GetNumOfSupportVolumeChannel(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (Channel >= count) {
    return STATUS_INVALID_PARAMETER;
  }
  // With several channels, entry 0 is the master and logical channel 0 is entry 1. Example: count
  // 2, channel 1 gives entry 2; with a single channel, channel 0 is the master entry 0.
  const ULONG wire = count > 1 ? Channel + 1 : Channel;
  // The entry itself must carry the control: a channel whose own bit is clear is refused.
  if (!EntryHas(Control, wire)) {
    return STATUS_INVALID_PARAMETER;
  }
  *Wire = wire;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB7J14FeatureUnit::GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) {
  PAGED_CODE();
  ULONG wire = 0;
  NTSTATUS status = WireChannel(Control, Channel, &wire);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The channel is checked before the null pointer, so a bad channel reports first.
  if (Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Zeroed so that a one-byte tone read leaves the upper byte 0.
  UCHAR bytes[kLevelBytes] = {};
  const ULONG length = IsTone(Control) ? kToneBytes : kLevelBytes;
  status = Request(FALSE, kUac1GetCur, Control, wire, bytes, length);
  if (NT_SUCCESS(status)) {
    *Value = IsTone(Control) ? LevelFromDevice(bytes, length)
                             : Chip7J14LevelFromWire(m_Levels, USHORT(bytes[0] | (bytes[1] << 8)));
  }
  return status;
}

NTSTATUS CUSB7J14FeatureUnit::SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) {
  PAGED_CODE();
  ULONG wire = 0;
  const NTSTATUS status = WireChannel(Control, Channel, &wire);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  UCHAR bytes[kLevelBytes] = {};
  ULONG length = kLevelBytes;
  if (IsTone(Control)) {
    length = kToneBytes;
    LevelToDevice(Value, bytes, length);
  } else {
    // The mapping holds Value to its range before converting, so an out-of-range level is sent as
    // the nearest end.
    const USHORT device = Chip7J14LevelToWire(m_Levels, Value);
    bytes[0] = UCHAR(device);
    bytes[1] = UCHAR(device >> 8);
  }
  return Request(FALSE, kUac1SetCur, Control, wire, bytes, length);
}

NTSTATUS CUSB7J14FeatureUnit::GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  if (!HasDescriptor() || Maximum == nullptr || Minimum == nullptr || Resolution == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG count = 0;
  NTSTATUS status = GetNumOfSupportVolumeChannel(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The range is asked of the entry Controls() picks for this channel count, not of a caller's
  // channel.
  const ULONG wire = Controls().RangeChannel(Control, count);
  const ULONG length = IsTone(Control) ? kToneBytes : kLevelBytes;
  const UCHAR requests[] = {kUac1GetMax, kUac1GetMin, kUac1GetRes};
  LONG values[3] = {};
  for (ULONG i = 0; i < 3; ++i) {
    UCHAR bytes[kLevelBytes] = {};
    // Any failing request fails the whole range, even for a level whose answers are then replaced.
    status = Request(FALSE, requests[i], Control, wire, bytes, length);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    values[i] = LevelFromDevice(bytes, length);
  }
  // A mapped level reports the mapping's fixed range. Example: 7J14 unit 10 reports 0x210000 (33
  // dB) to 0xFFFA0000 (-6 dB) in 0x18000 (1.5 dB) steps. Tone controls, and the 7J29's unit 10,
  // keep the device's answers.
  if (!IsTone(Control) && !m_Levels.DeviceRange) {
    values[0] = m_Levels.Maximum;
    values[1] = m_Levels.Minimum;
    values[2] = m_Levels.Resolution;
  }
  *Maximum = values[0];
  *Minimum = values[1];
  *Resolution = values[2];
  return STATUS_SUCCESS;
}

// --- terminals ---

CUSB7J14InputTerminal::CUSB7J14InputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests)
    : CUSB10InputTerminalUnit(Outer, UnitId, Requests) {}

CUSB7J14OutputTerminal::CUSB7J14OutputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests)
    : CUSB10OutputTerminalUnit(Outer, UnitId, Requests, FALSE), m_NodeTag(Requests.Tag) {}

NTSTATUS CUSB7J14OutputTerminal::InitOutputTerminal(CAudioHal* Hal) {
  PAGED_CODE();
  // Identity comes first; the descriptor view and the type below rely on it.
  const NTSTATUS status = InitIdentity(Hal);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const UacOutputTerminalDescriptor terminal(DescriptorView());
  m_CurrentIndex = Uac1OutputTerminalIndex(terminal.wTerminalType);
  HalDeviceInfo info = {};
  // The render information is asked for the descriptor's own type, which on the 7J29 may be the
  // rewritten headphone type.
  Hal->GetTerminalDeviceInfo(kEngineDirectionRender, OutputTerminalTypeIndex(terminal.wTerminalType), &info);
  TerminalInterface* owner = this;
  // A single child node, given the next id in the HAL's unit list, is initialized from the stack
  // info while this call runs.
  return AttachChildUnit(this, Hal,
                         new (NonPagedPoolNx, m_NodeTag) CUSBOutputTerminalUnit(nullptr, Hal->GetUnitCount(), 0),
                         [&](CUSBOutputTerminalUnit* node) { return node->Init(owner, &info); });
}

NTSTATUS CUSB7J14OutputTerminal::GetTerminalTypeCount(ULONG* Count) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB7J14OutputTerminal::GetTerminalTypeValueArray(ULONG* Indexes) {
  // The list is filled with the one current value, which matches the count of 1 above.
  return GetTerminalTypeCurrentValue(Indexes);
}

NTSTATUS CUSB7J14OutputTerminal::GetJackCount(ULONG* Count, ULONG) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 0;
  return STATUS_SUCCESS;
}
