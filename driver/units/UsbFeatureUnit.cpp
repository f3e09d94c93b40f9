// The feature units' shared part; paged, PASSIVE_LEVEL.
#include "units/UsbFeatureUnit.h"

#include "common/CoreTrace.h"
#include "common/PoolHelpers.h"

namespace {

// Stands for minus infinity in a level; ValueToDevice writes it as kDeviceSilence instead of
// shifting it.
constexpr LONG kMinusInfinity = LONG(0x80000000);
constexpr USHORT kDeviceSilence = 0x8000;
// Controls with this bit set are vendor controls, which NeutralizeEntriesBeyondTheNode leaves
// alone.
constexpr ULONG kVendorControlBit = 0x80;
constexpr LONG kNeutralValue = 0;  // 0 dB for a level, off for a switch

}  // namespace

CUSBFeatureUnit::CUSBFeatureUnit(PUNKNOWN Outer, ULONG UnitId) : CUSBUnit(Outer) { m_UnitId = UnitId; }

// Releases the vendor control block the unit owns and clears the pointer.
CUSBFeatureUnit::~CUSBFeatureUnit() {
  FreeTaggedPool(m_VendorBlock);
  m_VendorBlock = nullptr;
}

// The status passes through the base class answer and then through each AnswerUnitInterface call
// in turn; FeatureControlInterface is offered only in the KORVEL_BUILD_KORVEL_TAMSIN build,
// although the class derives from it in every build.
NTSTATUS CUSBFeatureUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  NTSTATUS status = CUSBUnit::NonDelegatingQueryInterface(Iid, Object);
#if KORVEL_BUILD_KORVEL_TAMSIN
  status = AnswerUnitInterface(status, static_cast<FeatureControlInterface*>(this), Iid, IID_FeatureControlInterface,
                               Object);
#endif
  status =
      AnswerUnitInterface(status, static_cast<FeatureOnOffInterface*>(this), Iid, IID_FeatureOnOffInterface, Object);
  return AnswerUnitInterface(status, static_cast<FeatureVolumeInterface*>(this), Iid, IID_FeatureVolumeInterface,
                             Object);
}

void CUSBFeatureUnit::ValueToDevice(BOOLEAN OnOff, LONG Value, UCHAR (&Bytes)[2], ULONG Length) {
  if (OnOff) {
    Bytes[0] = UCHAR(Value);
  } else if (Length == 1) {
    // A one-byte level takes a 16.16 value down to quarter-dB steps: 1.5 dB is 0x18000, and
    // 0x18000 >> 14 is 6.
    Bytes[0] = UCHAR(Value >> 14);
  } else {
    // A two-byte level goes from 16.16 to 8.8 dB and is sent low byte first: 1.5 dB is 0x18000, >>
    // 8 gives 0x0180, so Bytes holds 0x80, 0x01.
    const USHORT device = Value == kMinusInfinity ? kDeviceSilence : USHORT(Value >> 8);
    Bytes[0] = UCHAR(device);
    Bytes[1] = UCHAR(device >> 8);
  }
}

NTSTATUS CUSBFeatureUnit::GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) {
  if (Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  LONG value = 0;
  // The switch is read as a LONG through GetValue and narrowed; on failure *Value is left
  // untouched.
  NTSTATUS status = GetValue(Control, Channel, &value);
  if (NT_SUCCESS(status)) {
    *Value = UCHAR(value);
  }
  return status;
}

NTSTATUS CUSBFeatureUnit::SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) {
  return SetValue(Control, Channel, Value);
}

NTSTATUS CUSBFeatureUnit::GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) {
  return GetValue(Control, Channel, Value);
}

NTSTATUS CUSBFeatureUnit::SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) {
  return SetValue(Control, Channel, Value);
}

NTSTATUS CUSBFeatureUnit::GetNumOfSupportVolumeChannel(ULONG Control, ULONG* Count) {
  // Volume controls report the same channel count as the on/off path.
  return GetNumOfSupportOnOffChannel(Control, Count);
}

BOOLEAN CUSBFeatureUnit::NodeReachesWire(ULONG Control, ULONG Wire) {
  ULONG count = 0;
  // A control whose channel count cannot be read reaches no wire, so every settable entry of it
  // gets neutralized.
  if (!NT_SUCCESS(GetNumOfSupportOnOffChannel(Control, &count))) {
    return FALSE;
  }
  for (ULONG channel = 0; channel < count; ++channel) {
    ULONG reached = 0;
    // A channel whose mapping fails is skipped rather than ending the search.
    if (NT_SUCCESS(ClientChannelWire(Control, channel, &reached)) && reached == Wire) {
      return TRUE;
    }
  }
  return FALSE;
}

void CUSBFeatureUnit::NeutralizeEntriesBeyondTheNode(ULONG Control) {
  PAGED_CODE();
  if ((Control & kVendorControlBit) != 0) {
    return;
  }
  const ULONG entries = ControlEntries(Control);
  // The entry index is compared against wire numbers, so entry 0 is the master and the rest count
  // wire channels.
  for (ULONG entry = 0; entry < entries; ++entry) {
    if (!EntryIsSettable(Control, entry) || NodeReachesWire(Control, entry)) {
      continue;
    }
    const NTSTATUS status = SetWireValue(Control, entry, kNeutralValue);
    // A refusal is only traced; the loop goes on with the remaining entries.
    if (!NT_SUCCESS(status)) {
      CoreTrace(TRACE_LEVEL_WARNING, "CUSBFeatureUnit: unit %u control %u entry %u kept its value: 0x%08X", m_UnitId,
                Control, entry, status);
    }
  }
}
