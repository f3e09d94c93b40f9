// UAC1 feature unit; paged, PASSIVE_LEVEL.
#include "uac1/USB10FeatureUnit.h"

#include "units/FeatureLevels.h"
#include "common/PoolHelpers.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "uac1/USB10Units.h"
#include "units/UsbTopologyUnits.h"

namespace {

// Address whose GET_MEM answer is the two-byte length of the vendor block; the block itself is
// then read from address 0.
constexpr USHORT kVendorBlockLengthAddress = 0x0010;

#if !KORVEL_BUILD_KORVEL_TAMSIN
enum class SubUnitKind : UCHAR { OnOff, Volume, Tone, DeviceSwitch };

// control, topology type code, kind; in creation order
struct SubUnitRow {
  ULONG Control;
  ULONG TypeCode;
  SubUnitKind Kind;
};
// Sub-units are created in this table order and take consecutive ids, so reordering rows changes
// the id each control receives.
constexpr SubUnitRow kSubUnits[] = {
    {kUac1ControlMute, kUnitMute, SubUnitKind::OnOff},
    {kUac1ControlVolume, kUnitVolume, SubUnitKind::Volume},
    {kUac1ControlBass, kUnitBass, SubUnitKind::Tone},
    {kUac1ControlMid, kUnitMid, SubUnitKind::Tone},
    {kUac1ControlTreble, kUnitTreble, SubUnitKind::Tone},
    {kUac1ControlAutomaticGain, kUnitAgc, SubUnitKind::OnOff},
    {kUac1ControlLoudness, kUnitLoudness, SubUnitKind::OnOff},
    {kUac1ControlDeviceSwitch, kUnitDevSpecific, SubUnitKind::DeviceSwitch},
};

#endif

}  // namespace

// The class unit gives its volume sub-unit the Volume kind, models the vendor device switch, and
// lets master-only controls fall back to the next channel.
const Uac1FeatureVariant kUac1ClassFeatureUnit = {VolumeKind::Volume, TRUE, kTagUa10, TRUE};

CUSB10FeatureUnit::CUSB10FeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Uac1FeatureVariant& Variant)
    : CUSBFeatureUnit(Outer, UnitId), m_Variant(Variant) {}

// The vendor block must be read before InitFeatureUnit because Supports and Controls consult it to
// decide which sub-units exist. Connected units are chained only after every sub-unit has been
// created.
NTSTATUS CUSB10FeatureUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = Uac1InitDescriptorUnit(this, Descriptor, kUac1FeatureUnit, Hal);
  if (NT_SUCCESS(status)) {
    m_Hal = Hal;
    m_UnitId = Fields().bUnitID;
    ReadVendorBlock();
    status = InitFeatureUnit();
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

BOOLEAN CUSB10FeatureUnit::HasDescriptor() const {
  // Byte 1 must be CS_INTERFACE and byte 2 the feature unit subtype; every descriptor-based
  // accessor checks this first.
  return m_Descriptor != nullptr && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kUac1FeatureUnit;
}

Uac1FeatureUnitDescriptor CUSB10FeatureUnit::Fields() const { return Uac1FeatureUnitDescriptor(DescriptorView()); }

Uac1FeatureControls CUSB10FeatureUnit::Controls() const {
  return Uac1FeatureControls(DescriptorView(), m_VendorBlock, m_VendorBytes);
}

// A unit without a vendor control block just has no vendor controls, so every failure here is
// quiet.
void CUSB10FeatureUnit::ReadVendorBlock() {
  PAGED_CODE();
  PVOID usb = nullptr;
  // Without the USB interface, the unit is simply left without a vendor block.
  if (!NT_SUCCESS(m_Hal->QueryInterface(IID_UsbDeviceInterface, &usb))) {
    return;
  }
  auto* device = static_cast<UsbDeviceInterface*>(usb);
  UCHAR lengthBytes[2];
  ULONG length = sizeof(lengthBytes);
  NTSTATUS status = Uac1InterfaceRequest(device, Uac1RequestKind::Class, kUac1GetMem, kVendorBlockLengthAddress,
                                         Uac1UnitIndex(device, m_UnitId), lengthBytes, &length);
  // Little-endian length. It is only trusted after the status and byte-count checks below.
  const ULONG blockLength = ULONG(lengthBytes[0] | (lengthBytes[1] << 8));
  // Block lengths outside the header-to-limit range are treated as no block at all.
  if (NT_SUCCESS(status) && length == sizeof(lengthBytes) && blockLength >= kUac1VendorBlockHeader &&
      blockLength < kUac1VendorBlockLimit) {
    m_VendorBlock = static_cast<UCHAR*>(AllocateZeroedPool(blockLength, NonPagedPoolNx, m_Variant.Tag));
    // The length is reused as the buffer size for the second request and comes back holding the
    // bytes actually received.
    length = blockLength;
    if (m_VendorBlock != nullptr) {
      status = Uac1InterfaceRequest(device, Uac1RequestKind::Class, kUac1GetMem, 0, Uac1UnitIndex(device, m_UnitId),
                                    m_VendorBlock, &length);
      // An answer shorter than the header frees the block, so m_VendorBlock is either null or
      // holds at least the header.
      if (!NT_SUCCESS(status) || length < kUac1VendorBlockHeader) {
        FreeTaggedPool(m_VendorBlock);
        m_VendorBlock = nullptr;
        length = 0;
      }
      // This may be smaller than blockLength if the device answered short but still sent at least
      // the header.
      m_VendorBytes = length;
    }
  }
  // Releases the reference taken by QueryInterface on every path that got one.
  device->Release();
}

NTSTATUS CUSB10FeatureUnit::CreateDeviceSwitch(ULONG Control, ULONG Id) {
  PAGED_CODE();
  const PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
  // Children receive the unit through its FeatureOnOffInterface so that they can call back into
  // it.
  IUnknown* owner = static_cast<FeatureOnOffInterface*>(this);
  return AttachChildUnit(
      this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) CUSBDevSpecificSwitchUnit(nullptr, Id),
      [&](CUSBDevSpecificSwitchUnit* u) { return InitDevSpecificSwitch(u, owner, Control, device); });
}

BOOLEAN CUSB10FeatureUnit::Supports(ULONG Control) const { return HasDescriptor() && Controls().IsSupported(Control); }

#if !KORVEL_BUILD_KORVEL_TAMSIN
// Finds the table row for Control and builds that kind of child. Tone rows always use the Tone
// volume kind, while the volume row uses the variant's kind. A control with no row returns
// STATUS_INVALID_PARAMETER.
NTSTATUS CUSB10FeatureUnit::CreateSubUnit(ULONG Control, ULONG TypeCode, ULONG Id) {
  const PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
  IUnknown* owner = static_cast<FeatureOnOffInterface*>(this);
  for (const SubUnitRow& row : kSubUnits) {
    if (row.Control != Control) {
      continue;
    }
    switch (row.Kind) {
      case SubUnitKind::OnOff:
        return AttachChildUnit(this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) CUSBOnOffUnit(nullptr, Id, TypeCode),
                               [&](CUSBOnOffUnit* u) { return InitOnOffControl(u, owner, Control, device); });
      case SubUnitKind::Volume:
      case SubUnitKind::Tone:
        return AttachChildUnit(
            this, m_Hal,
            new (NonPagedPoolNx, m_Variant.Tag) CUSBVolumeUnit(
                nullptr, Id, TypeCode, row.Kind == SubUnitKind::Volume ? m_Variant.Volume : VolumeKind::Tone),
            [&](CUSBVolumeUnit* u) { return InitVolumeControl(u, owner, Control, device); });
      case SubUnitKind::DeviceSwitch:
        return CreateDeviceSwitch(Control, Id);
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB10FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  m_TypeCode = kUac1FeatureUnit;
  const ULONG source = Fields().bSourceID;
  NTSTATUS status = InitSourceIds(1, &source);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Sub-unit ids continue after the units the HAL already holds, and advance only when a sub-unit
  // is actually created.
  ULONG nextId = m_Hal->GetUnitCount();
  // The status of the last sub-unit created: a unit without any control the driver models (or
  // room for one) ends with this one and fails the probe.
  status = STATUS_INSUFFICIENT_RESOURCES;
  for (const SubUnitRow& row : kSubUnits) {
    // The device switch row counts only when the variant models it; every other row always counts.
    const BOOLEAN modelled = row.Kind != SubUnitKind::DeviceSwitch || m_Variant.DeviceSwitch;
    if (!modelled || !Supports(row.Control)) {
      continue;
    }
    const NTSTATUS created = CreateSubUnit(row.Control, row.TypeCode, nextId);
    // A pool failure on any control other than mute just drops that control. A failure on mute, or
    // any other error, aborts the whole unit.
    if (created == STATUS_INSUFFICIENT_RESOURCES && row.Control != kUac1ControlMute) {
      continue;  // a control the pool cannot hold is left out
    }
    if (!NT_SUCCESS(created)) {
      HalTraceError("CUSB10FeatureUnit::InitFeatureUnit unit %u control %u: %x", m_UnitId, row.Control, created);
      return created;
    }
    NeutralizeEntriesBeyondTheNode(row.Control);
    status = created;
    ++nextId;
  }
  return status;
}

#endif

NTSTATUS CUSB10FeatureUnit::GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor()) {
    return STATUS_INVALID_PARAMETER;
  }
  return Controls().ChannelCount(Control, Count);
}

// wValue puts the control selector in the high byte and the wire channel in the low byte. For
// example, control 2 on wire 1 gives 0x0201.
NTSTATUS CUSB10FeatureUnit::Request(BOOLEAN Vendor, UCHAR RequestCode, ULONG Control, ULONG Wire, PVOID Buffer,
                                    ULONG Length) {
  PAGED_CODE();
  PVOID usb = nullptr;
  NTSTATUS status = m_Hal->QueryInterface(IID_UsbDeviceInterface, &usb);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  auto* device = static_cast<UsbDeviceInterface*>(usb);
  const Uac1RequestKind kind = Vendor ? Uac1RequestKind::Vendor : Uac1RequestKind::Class;
  ULONG moved = Length;
  status = Uac1InterfaceRequest(device, kind, RequestCode, USHORT(((Control & 0xFF) << 8) | (Wire & 0xFF)),
                                Uac1UnitIndex(device, m_UnitId), Buffer, &moved);
  device->Release();
  // Bit 7 of the request code marks a device-to-host request, so only GET answers are checked for
  // length.
  if (NT_SUCCESS(status) && (RequestCode & 0x80) != 0 && moved < Length) {
    status = STATUS_UNSUCCESSFUL;  // a short answer carries no value
  }
  return status;
}

namespace {

BOOLEAN IsVendorControl(ULONG Control) { return (Control & kUac1VendorControlBit) != 0; }

}  // namespace

// The channel is mapped to a wire channel before Value is checked, so a bad channel is reported
// ahead of a null pointer.
NTSTATUS CUSB10FeatureUnit::GetValue(ULONG Control, ULONG Channel, LONG* Value) {
  ULONG wire = 0;
  NTSTATUS status = HasDescriptor() ? Controls().WireChannel(Control, Channel, &wire, m_Variant.NextChannelFallback)
                                    : STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR bytes[2];
  const ULONG length = Uac1FeatureControls::ValueLength(Control);
  status = Request(IsVendorControl(Control), kUac1GetCur, Control, wire, bytes, length);
  if (NT_SUCCESS(status)) {
    *Value = Uac1FeatureControls::IsOnOff(Control) ? LONG(bytes[0]) : LevelFromDevice(bytes, length);
  }
  return status;
}

NTSTATUS CUSB10FeatureUnit::SetValue(ULONG Control, ULONG Channel, LONG Value) {
  ULONG wire = 0;
  NTSTATUS status = ClientChannelWire(Control, Channel, &wire);
  return NT_SUCCESS(status) ? SetWireValue(Control, wire, Value) : status;
}

ULONG CUSB10FeatureUnit::ControlEntries(ULONG Control) const {
  return HasDescriptor() ? Controls().EntriesFor(Control) : 0;
}

BOOLEAN CUSB10FeatureUnit::EntryIsSettable(ULONG Control, ULONG Entry) const {
  return HasDescriptor() && Controls().EntryHas(Control, Entry);
}

NTSTATUS CUSB10FeatureUnit::ClientChannelWire(ULONG Control, ULONG Channel, ULONG* Wire) {
  return HasDescriptor() ? Controls().WireChannel(Control, Channel, Wire, m_Variant.NextChannelFallback)
                         : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB10FeatureUnit::SetWireValue(ULONG Control, ULONG Wire, LONG Value) {
  // Zeroed so that bytes beyond what ValueToDevice fills go out as 0.
  UCHAR bytes[2] = {};
  const ULONG length = Uac1FeatureControls::ValueLength(Control);
  ValueToDevice(Uac1FeatureControls::IsOnOff(Control), Value, bytes, length);
  return Request(IsVendorControl(Control), kUac1SetCur, Control, Wire, bytes, length);
}

NTSTATUS CUSB10FeatureUnit::GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  if (!HasDescriptor() || Maximum == nullptr || Minimum == nullptr || Resolution == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const Uac1FeatureControls controls = Controls();
  ULONG count = 0;
  NTSTATUS status = controls.ChannelCount(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // RangeChannel picks which channel to query from the control and the channel count.
  const ULONG wire = controls.RangeChannel(Control, count);
  const ULONG length = Uac1FeatureControls::ValueLength(Control);
  const UCHAR requests[] = {kUac1GetMax, kUac1GetMin, kUac1GetRes};
  LONG values[3] = {};
  for (ULONG i = 0; i < 3; ++i) {
    UCHAR bytes[2];
    status = Request(IsVendorControl(Control), requests[i], Control, wire, bytes, length);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    values[i] = LevelFromDevice(bytes, length);
  }
  *Maximum = values[0];
  *Minimum = values[1];
  *Resolution = values[2];
  return STATUS_SUCCESS;
}

// Reports success without querying the device.
NTSTATUS CUSB10FeatureUnit::CheckUpdateUnit(ULONG, ULONG, ULONG*) { return STATUS_SUCCESS; }
