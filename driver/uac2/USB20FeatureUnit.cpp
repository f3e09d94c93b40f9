// UAC2 feature unit; paged, PASSIVE_LEVEL.
#include "uac2/USB20FeatureUnit.h"

#include "units/FeatureLevels.h"
#include "common/PoolHelpers.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "uac2/Uac2Requests.h"
#include "units/UsbTopologyUnits.h"

namespace {

constexpr UCHAR kUac2Mem = 0x03;
constexpr USHORT kVendorBlockLengthAddress = 0x0010;
// The header fills the first 18 bytes of the vendor block, and the entries follow it in
// bmaControls order, with the master entry first.
constexpr ULONG kVendorBlockHeader = 18;
constexpr ULONG kVendorBlockMinimum = 22;  // the header and the master entry
// Bit 7 of a control value marks a vendor control, whose bit pair comes from the vendor block. The
// low seven bits still give the selector, so 0x82 reads selector 2 there.
constexpr ULONG kVendorControlBit = 0x80;
// kReadable and kProgrammable are masks within one control's two-bit pair. Bit 0 lets the host
// read the control and bit 1 lets it set the control.
constexpr ULONG kReadable = 1;
constexpr ULONG kProgrammable = 2;
constexpr ULONG kControlMute = 1;

// The kind decides which child unit class CreateSubUnit builds. Volume, Tone and Further rows all
// become volume units and differ only in their VolumeKind.
enum class SubUnitKind : UCHAR { OnOff, Volume, Tone, Further, SoftwareGain };

// control, topology type code, kind, bytes on the wire; in creation order
struct SubUnitRow {
  ULONG Control;
  ULONG TypeCode;
  SubUnitKind Kind;
  ULONG WireBytes;
};
// InitFeatureUnit walks these rows in order, so sub-unit ids follow this order among the supported
// controls. There are twelve rows, equal to kMaxSubUnits, so that loop alone cannot overfill the
// record arrays. Control values are distinct, so FindRow's first match is the only one.
constexpr SubUnitRow kSubUnits[] = {
    {kControlMute, kUnitMute, SubUnitKind::OnOff, 1},
    {2, kUnitVolume, SubUnitKind::Volume, 2},
    {3, kUnitBass, SubUnitKind::Tone, 1},
    {4, kUnitMid, SubUnitKind::Tone, 1},
    {5, kUnitTreble, SubUnitKind::Tone, 1},
    {7, kUnitAgc, SubUnitKind::OnOff, 1},
    {10, kUnitLoudness, SubUnitKind::OnOff, 1},
    {12, kUnitVolumeKind, SubUnitKind::Further, 2},
    {0x90, kUnitSwitch18, SubUnitKind::OnOff, 1},
    {0x82, kUnitVolume, SubUnitKind::SoftwareGain, 2},
    {0x8D, kUnitSwitch23, SubUnitKind::OnOff, 1},
    {0x8E, kUnitSwitch24, SubUnitKind::OnOff, 1},
};

// A linear search over kSubUnits that returns nullptr for a control with no row.
const SubUnitRow* FindRow(ULONG control) {
  for (const SubUnitRow& row : kSubUnits) {
    if (row.Control == control) {
      return &row;
    }
  }
  return nullptr;
}

// A control without a row is treated as two bytes wide, the same width as volume.
ULONG WireBytes(ULONG control) {
  const SubUnitRow* row = FindRow(control);
  return row != nullptr ? row->WireBytes : 2;
}

// Only OnOff rows give TRUE. An unknown control therefore counts as a level, and GetValue decodes
// it through LevelFromDevice.
BOOLEAN IsOnOff(ULONG control) {
  const SubUnitRow* row = FindRow(control);
  return row != nullptr && row->Kind == SubUnitKind::OnOff;
}

}  // namespace

CUSB20FeatureUnit::CUSB20FeatureUnit(PUNKNOWN Outer, ULONG UnitId, ULONG SubUnitTag)
    : CUSBFeatureUnit(Outer, UnitId), m_SubUnitTag(SubUnitTag) {}

ULONG CUSB20FeatureUnit::SubUnitRowCount() { return ARRAYSIZE(kSubUnits); }

// An out-of-range row gives 0. EntryBits rejects selector 0, so that value reads as an unsupported
// control.
ULONG CUSB20FeatureUnit::SubUnitRowControl(ULONG Row) {
  return Row < ARRAYSIZE(kSubUnits) ? kSubUnits[Row].Control : 0;
}

// The feature unit descriptor names its single source at byte 4, just after the unit id at byte 3.
// InitFeatureUnit runs this before it creates any sub-unit.
NTSTATUS CUSB20FeatureUnit::InitUnitSource() {
  PAGED_CODE();
  m_TypeCode = kUac2FeatureUnit;
  const ULONG source = m_Descriptor[4];
  return InitSourceIds(1, &source);
}

// Fills the parallel arrays m_SubUnitControls and m_SubUnitIds at the same index. Once
// kMaxSubUnits entries are held, further calls are dropped silently, and CheckUpdateUnit then
// finds no sub-unit for that control.
void CUSB20FeatureUnit::RecordSubUnit(ULONG Control, ULONG Id) {
  if (m_SubUnitCount == kMaxSubUnits) {
    return;
  }
  m_SubUnitControls[m_SubUnitCount] = Control;
  m_SubUnitIds[m_SubUnitCount] = Id;
  ++m_SubUnitCount;
}

// m_Hal and m_UnitId must be set before ReadVendorBlock, because it sends requests with them. A
// failed vendor read does not fail Init; the unit simply has no vendor controls.
NTSTATUS CUSB20FeatureUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = Uac2InitDescriptorUnit(this, Descriptor, kUac2FeatureUnit, Hal);
  if (NT_SUCCESS(status)) {
    m_Hal = Hal;
    m_UnitId = Descriptor[3];
    // The vendor block must be in place before InitFeatureUnit. IsControlSupported for a control
    // with bit 7 looks only at that block.
    ReadVendorBlock();
    status = InitFeatureUnit();
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

// Byte 1 must be CS_INTERFACE and byte 2 the feature unit subtype. Every public entry point checks
// this before it reads bmaControls at offset 5.
BOOLEAN CUSB20FeatureUnit::HasDescriptor() const {
  return m_Descriptor != nullptr && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kUac2FeatureUnit;
}

// A block longer than one entry per bmaControls entry, or without a whole master entry, is
// not taken: the unit then has no vendor controls. Every failure here is quiet.
void CUSB20FeatureUnit::ReadVendorBlock() {
  PAGED_CODE();
  UCHAR lengthBytes[2];
  ULONG length = sizeof(lengthBytes);
  NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Mem, kVendorBlockLengthAddress, lengthBytes, &length);
  // The length is little-endian: bytes 0x30 0x00 give 48. It is only used once the status and the
  // answered size pass the check below.
  const ULONG blockLength = ULONG(lengthBytes[0] | (lengthBytes[1] << 8));
  // For a unit with E bmaControls entries, the block may be at most the 18-byte header plus E
  // entries. The product is computed in 64 bits so it cannot wrap.
  const ULONGLONG limit =
      kVendorBlockHeader + ULONGLONG(kUac2FeatureEntryBytes) * Uac2FeatureEntryCount({m_Descriptor, m_Descriptor[0]});
  if (!NT_SUCCESS(status) || length != sizeof(lengthBytes) || blockLength < kVendorBlockMinimum ||
      blockLength > limit) {
    return;
  }
  // The block is nonpaged and zeroed, owned by this unit, and freed right here when the second
  // read fails.
  m_VendorBlock = static_cast<UCHAR*>(AllocateZeroedPool(blockLength, NonPagedPoolNx, kTagUa20));
  if (m_VendorBlock == nullptr) {
    return;
  }
  length = blockLength;
  // The read starts at address 0, so the buffer begins with the header. length comes back as the
  // bytes actually received, which may be fewer than blockLength.
  status = Uac2UnitRequest(m_Hal, m_UnitId, TRUE, kUac2Mem, 0, m_VendorBlock, &length);
  if (!NT_SUCCESS(status) || length < kVendorBlockMinimum) {
    FreeTaggedPool(m_VendorBlock);
    m_VendorBlock = nullptr;
    length = 0;
  }
  // m_VendorBytes keeps the received size, not the announced one, so EntryCount counts only
  // entries received whole. It is 0 whenever m_VendorBlock is null.
  m_VendorBytes = length;
}

// Entries that can carry the control: bmaControls, or the whole vendor entries received.
ULONG CUSB20FeatureUnit::EntryCount(ULONG Control) const {
  if ((Control & kVendorControlBit) == 0) {
    return Uac2FeatureEntryCount({m_Descriptor, m_Descriptor[0]});
  }
  // The vendor entry count is the received bytes minus the 18-byte header, divided by the entry
  // size; a trailing partial entry is dropped.
  return m_VendorBlock != nullptr ? (m_VendorBytes - kVendorBlockHeader) / kUac2FeatureEntryBytes : 0;
}

ULONG CUSB20FeatureUnit::EntryBits(ULONG Control, ULONG Entry) const {
  // Selectors 1 to 16 fit two bits each into a 32-bit entry. Selector 2 uses bits 2-3, and so does
  // 0x82 in the vendor block; selector 16 uses bits 30-31. Entries beyond EntryCount read as 0.
  const ULONG selector = Control & 0x7F;
  if (selector == 0 || selector > 16 || Entry >= EntryCount(Control)) {
    return 0;
  }
  // Descriptor entries start at byte 5, after the source id, while vendor entries start after the
  // header. Entry 0 is the master channel and entry n is channel n.
  const UCHAR* entry = (Control & kVendorControlBit) == 0
                           ? m_Descriptor + 5 + kUac2FeatureEntryBytes * Entry
                           : m_VendorBlock + kVendorBlockHeader + kUac2FeatureEntryBytes * Entry;
  return (Uac2U32(entry) >> (2 * selector - 2)) & 3;
}

BOOLEAN CUSB20FeatureUnit::IsHostProgrammable(ULONG Control, ULONG Entry) const {
  return (EntryBits(Control, Entry) & kProgrammable) != 0;
}

// A control counts as supported when any entry, master or channel, has either bit set, so a
// read-only control counts too.
BOOLEAN CUSB20FeatureUnit::IsControlSupported(ULONG Control) const {
  const ULONG entries = EntryCount(Control);
  for (ULONG i = 0; i < entries; ++i) {
    if (EntryBits(Control, i) != 0) {
      return TRUE;
    }
  }
  return FALSE;
}

// A vendor control without a block is rejected before any counting. With bits only on the master
// the count is 1. With bits on channels 1 and 2 the count is 2, whether or not the master has
// bits. A count of 0 returns STATUS_UNSUCCESSFUL with *Count set to 0.
NTSTATUS CUSB20FeatureUnit::GetNumOfSupportOnOffChannel(ULONG Control, ULONG* Count) {
  if (Count == nullptr || !HasDescriptor() || ((Control & kVendorControlBit) != 0 && m_VendorBlock == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG entries = EntryCount(Control);
  ULONG count = 0;
  for (ULONG i = 1; i < entries; ++i) {
    count += EntryBits(Control, i) != 0 ? 1 : 0;
  }
  if (count == 0 && EntryBits(Control, 0) != 0) {
    count = 1;
  }
  *Count = count;
  return count != 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The channel number on the wire for a client channel that needs AccessBit, or
// STATUS_INVALID_PARAMETER when the device does not allow that access there.
NTSTATUS CUSB20FeatureUnit::WireChannel(ULONG Control, ULONG Channel, ULONG AccessBit, ULONG* Wire) {
  ULONG count = 0;
  NTSTATUS status = GetNumOfSupportOnOffChannel(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (Channel >= count) {
    return STATUS_INVALID_PARAMETER;
  }
  // With more than one channel, client channel c maps to device channel c+1, skipping the master;
  // with one channel it maps to the master. So a count of 2 and channel 1 give wire 2, and a count
  // of 1 and channel 0 give wire 0.
  const ULONG n = count > 1 ? Channel + 1 : Channel;
  if ((EntryBits(Control, n) & AccessBit) != 0) {
    *Wire = n;
    return STATUS_SUCCESS;
  }
  // A single-channel control may sit on channel 1 rather than on the master.
  if ((Control & kVendorControlBit) == 0 && count == 1 && (EntryBits(Control, n + 1) & AccessBit) != 0) {
    *Wire = n + 1;
    return STATUS_SUCCESS;
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB20FeatureUnit::Request(BOOLEAN In, UCHAR RequestCode, ULONG Control, ULONG Wire, PVOID Buffer,
                                    ULONG Length, BOOLEAN Vendor) {
  PAGED_CODE();
  ULONG moved = Length;
  // wValue carries the selector in the high byte and the channel in the low byte. Control 2 on
  // channel 1 gives 0x0201, and vendor control 0x82 on the master gives 0x8200.
  NTSTATUS status = Uac2UnitRequest(m_Hal, m_UnitId, In, RequestCode, USHORT(((Control & 0xFF) << 8) | (Wire & 0xFF)),
                                    Buffer, &moved, Vendor ? Uac1RequestKind::Vendor : Uac1RequestKind::Class);
  // Only IN transfers are checked for a short answer; the moved count of an OUT transfer is not
  // looked at.
  if (NT_SUCCESS(status) && In && moved < Length) {
    status = STATUS_UNSUCCESSFUL;  // a short answer carries no value
  }
  return status;
}

NTSTATUS CUSB20FeatureUnit::GetValue(ULONG Control, ULONG Channel, LONG* Value) {
  if (!HasDescriptor() || Value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG wire = 0;
  NTSTATUS status = WireChannel(Control, Channel, kReadable, &wire);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  UCHAR bytes[2];
  // WireBytes is 1 or 2 for every row and 2 for any other control, so the two-byte buffer holds
  // the answer.
  const ULONG length = WireBytes(Control);
  status = Request(TRUE, kUac2Cur, Control, wire, bytes, length);
  // An on/off value is the raw first byte. A level goes through LevelFromDevice with the row's
  // width.
  if (NT_SUCCESS(status)) {
    *Value = IsOnOff(Control) ? LONG(bytes[0]) : LevelFromDevice(bytes, length);
  }
  return status;
}

NTSTATUS CUSB20FeatureUnit::SetValue(ULONG Control, ULONG Channel, LONG Value) {
  ULONG wire = 0;
  // ClientChannelWire requires the host-programmable bit. A read-only control or channel (bit pair
  // 01) therefore fails with STATUS_INVALID_PARAMETER before anything is sent.
  NTSTATUS status = ClientChannelWire(Control, Channel, &wire);
  return NT_SUCCESS(status) ? SetWireValue(Control, wire, Value) : status;
}

// Without a valid descriptor this gives 0 entries and EntryIsSettable gives FALSE, so callers that
// walk the entries do nothing.
ULONG CUSB20FeatureUnit::ControlEntries(ULONG Control) const { return HasDescriptor() ? EntryCount(Control) : 0; }

BOOLEAN CUSB20FeatureUnit::EntryIsSettable(ULONG Control, ULONG Entry) const {
  return HasDescriptor() && IsHostProgrammable(Control, Entry);
}

NTSTATUS CUSB20FeatureUnit::ClientChannelWire(ULONG Control, ULONG Channel, ULONG* Wire) {
  return HasDescriptor() ? WireChannel(Control, Channel, kProgrammable, Wire) : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB20FeatureUnit::SetWireValue(ULONG Control, ULONG Wire, LONG Value) {
  // ValueToDevice fills the first length bytes, and only those are sent.
  UCHAR bytes[2] = {};
  const ULONG length = WireBytes(Control);
  ValueToDevice(IsOnOff(Control), Value, bytes, length);
  return Request(FALSE, kUac2Cur, Control, Wire, bytes, length);
}

NTSTATUS CUSB20FeatureUnit::GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  if (!HasDescriptor() || Maximum == nullptr || Minimum == nullptr || Resolution == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  ULONG count = 0;
  NTSTATUS status = GetNumOfSupportVolumeChannel(Control, &count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  ULONG wire = 0;
  // The range is read from the first channel 1..count that has any bits set. If none has, wire
  // stays 0 and the master is asked.
  for (ULONG n = 1; n <= count; ++n) {
    if (EntryBits(Control, n) != 0) {
      wire = n;
      break;
    }
  }
  // wNumSubRanges, then MIN, MAX and RES of the control's width
  const ULONG width = WireBytes(Control);
  UCHAR answer[8];
  // A width of 2 asks for 8 bytes, exactly the size of answer; a width of 1 asks for 5. Request
  // fails any shorter answer.
  status = Request(TRUE, kUac2Range, Control, wire, answer, 2 + 3 * width);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Only a single subrange is accepted, so MIN, MAX and RES sit at offsets 2, 2+width and
  // 2+2*width. With a width of 2 these are offsets 2, 4 and 6.
  if ((answer[0] | (answer[1] << 8)) != 1) {
    HalTraceError("CUSB20FeatureUnit::GetVolumeRange unit %u control %u: %u subranges", m_UnitId, Control,
                  answer[0] | (answer[1] << 8));
    return STATUS_UNSUCCESSFUL;
  }
  *Minimum = LevelFromDevice(answer + 2, width);
  *Maximum = LevelFromDevice(answer + 2 + width, width);
  *Resolution = LevelFromDevice(answer + 2 + 2 * width, width);
  return STATUS_SUCCESS;
}

#if !KORVEL_BUILD_KORVEL_TAMSIN
NTSTATUS CUSB20FeatureUnit::CreateSubUnit(ULONG Row, ULONG Id) {
  // Row must be below ARRAYSIZE(kSubUnits); InitFeatureUnit passes its loop index.
  const SubUnitRow& row = kSubUnits[Row];
  const PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
  // owner is this unit seen through FeatureOnOffInterface. It goes to each child's init lambda
  // together with the row's control value and the HAL's device object.
  IUnknown* owner = static_cast<FeatureOnOffInterface*>(this);
  const ULONG control = row.Control;
  switch (row.Kind) {
    case SubUnitKind::OnOff:
      // Each child is created in nonpaged pool with m_SubUnitTag and handed, together with its
      // init lambda, to AttachChildUnit.
      return AttachChildUnit(this, m_Hal, new (NonPagedPoolNx, m_SubUnitTag) CUSBOnOffUnit(nullptr, Id, row.TypeCode),
                             [&](CUSBOnOffUnit* u) { return InitOnOffControl(u, owner, control, device); });
    case SubUnitKind::SoftwareGain:
      return AttachChildUnit(this, m_Hal, new (NonPagedPoolNx, m_SubUnitTag) CUSBSoftwareGainUnit(nullptr, Id),
                             [&](CUSBSoftwareGainUnit* u) { return InitGainControl(u, owner, control, device); });
    case SubUnitKind::Volume:
    case SubUnitKind::Tone:
    case SubUnitKind::Further: {
      // Bass, mid and treble rows become Tone, and the volume-kind row becomes Further.
      const VolumeKind kind = row.Kind == SubUnitKind::Volume ? VolumeKind::Volume
                              : row.Kind == SubUnitKind::Tone ? VolumeKind::Tone
                                                              : VolumeKind::Further;
      return AttachChildUnit(this, m_Hal,
                             new (NonPagedPoolNx, m_SubUnitTag) CUSBVolumeUnit(nullptr, Id, row.TypeCode, kind),
                             [&](CUSBVolumeUnit* u) { return InitVolumeControl(u, owner, control, device); });
    }
  }
  // Reached only for a kind value outside the enumeration.
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB20FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  NTSTATUS status = InitUnitSource();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Every path this driver models goes through a mute: a unit without one fails the probe.
  if (!IsControlSupported(kControlMute)) {
    HalTraceError("CUSB20FeatureUnit::InitFeatureUnit unit %u has no mute", m_UnitId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Sub-unit ids continue from the HAL's unit count and advance only when a sub-unit is created.
  // If mute, volume and AGC are supported and the count is 10, they get ids 10, 11 and 12.
  ULONG nextId = m_Hal->GetUnitCount();
  for (ULONG i = 0; i < ARRAYSIZE(kSubUnits); ++i) {
    if (!IsControlSupported(kSubUnits[i].Control)) {
      continue;
    }
    status = CreateSubUnit(i, nextId);
    // STATUS_INSUFFICIENT_RESOURCES for a non-mute control skips it without recording it or using
    // up an id. Any other failure, or any failure for mute, ends the probe with that status.
    if (status == STATUS_INSUFFICIENT_RESOURCES && kSubUnits[i].Control != kControlMute) {
      continue;  // a control the pool cannot hold is left out
    }
    if (!NT_SUCCESS(status)) {
      HalTraceError("CUSB20FeatureUnit::InitFeatureUnit unit %u control %u: %x", m_UnitId, kSubUnits[i].Control,
                    status);
      return status;
    }
    // A control is recorded only after its child is created, so CheckUpdateUnit can find that
    // child by id.
    RecordSubUnit(kSubUnits[i].Control, nextId);
    NeutralizeEntriesBeyondTheNode(kSubUnits[i].Control);
    ++nextId;
  }
  return status;
}

#endif

NTSTATUS CUSB20FeatureUnit::CheckUpdateUnit(ULONG ControlSelector, ULONG, ULONG* ChangedId) {
  PAGED_CODE();
  // The selector is matched as a whole control value, so a vendor control must arrive with bit 7
  // set.
  const SubUnitRow* row = FindRow(ControlSelector);
  // The further volume-kind control and the type 18 switch raise no refresh.
  if (row == nullptr || row->Control == 12 || row->Control == 0x90 || !IsControlSupported(ControlSelector)) {
    return STATUS_UNSUCCESSFUL;
  }
  // Each recorded sub-unit with this control is looked for among the source units by id; the first
  // match is updated and its id reported. A supported control with no matching child still returns
  // STATUS_SUCCESS and leaves *ChangedId untouched.
  for (ULONG i = 0; i < m_SubUnitCount; ++i) {
    if (m_SubUnitControls[i] != ControlSelector) {
      continue;
    }
    ULONG count = 0;
    // If no source units are reported, count stays 0 and no child is searched.
    GetSourceUnitCount(&count);
    for (ULONG c = 0; c < count; ++c) {
      UnitInterface* child = nullptr;
      if (NT_SUCCESS(GetSourceUnit(c, &child)) && child != nullptr && child->GetUnitId() == m_SubUnitIds[i]) {
        child->Update();
        if (ChangedId != nullptr) {
          *ChangedId = child->GetUnitId();
        }
        break;
      }
    }
  }
  return STATUS_SUCCESS;
}
