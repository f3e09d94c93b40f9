// UAC1 output terminal; paged, PASSIVE_LEVEL.
#include "uac1/USB10OutputTerminalUnit.h"

#include <ntstrsafe.h>

#include "common/PoolHelpers.h"
#include "interfaces/SettingsAccess.h"
#include "uac1/Uac1Jacks.h"
#include "uac1/Uac1Requests.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/USB10Units.h"
#include "descriptors/Uac1Descriptors.h"
#include "uac1/Uac1UnitChildren.h"
#include "units/UsbTopologyUnits.h"

namespace {

// wValue used for every terminal-type request: reading the current type, selecting a type and
// reading the type list.
constexpr USHORT kValueTerminalType = 0x0800;
// The type list is a two-byte count followed by six-byte entries, each starting with a
// little-endian terminal type.
constexpr ULONG kTypeListEntryBytes = 6;
// wLength is 16 bits wide, so the list request is capped at this size.
constexpr ULONG kMaxWireLength = 0xFFFF;

constexpr WCHAR kUacUnitPrefix[] = u"UACUnit";
constexpr WCHAR kInitByDevice[] = u"INITOTTYPEBYSEL";
// The 7-character prefix plus at most 10 digits for a ULONG plus the terminator fits in 19
// characters.
constexpr ULONG kUacUnitNameChars = 19;

}  // namespace

NTSTATUS Uac1AccessUacUnitValue(PDEVICE_OBJECT Device, ULONG Mode, ULONG UnitId, ULONG* Value) {
  WCHAR name[kUacUnitNameChars] = {};
  // %02d pads small ids, so unit 5 uses the value name "UACUnit05".
  NTSTATUS status = RtlStringCchPrintfW(name, kUacUnitNameChars, u"%s%02d", kUacUnitPrefix, UnitId);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return AccessSettingsValue(Device, Mode, Value, sizeof(*Value), name);
}

ULONG Uac1ReadSettingsDword(PDEVICE_OBJECT Device, PCWSTR Name) {
  ULONG value = 0;
  // A value that is missing or unreadable reads as 0.
  if (!NT_SUCCESS(AccessSettingsValue(Device, kSettingsRead, &value, sizeof(value), Name))) {
    value = 0;
  }
  return value;
}

// The class terminal uses the class request table and lets the device's reported type override a
// stored one.
CUSB10OutputTerminalUnit::CUSB10OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10OutputTerminalUnit(Outer, UnitId, kUac1TerminalRequests, FALSE) {}

CUSB10OutputTerminalUnit::CUSB10OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests,
                                                   BOOLEAN StoredTypeWins)
    : CUSBUnit(Outer), m_Requests(Requests), m_StoredTypeWins(StoredTypeWins) {
  m_UnitId = UnitId;
}

NTSTATUS CUSB10OutputTerminalUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac1InitDescriptorUnit(this, Descriptor, kUac1OutputTerminal, Hal);
}

CUSB10OutputTerminalUnit::~CUSB10OutputTerminalUnit() { FreeJackResource(); }

NTSTATUS CUSB10OutputTerminalUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  // Adds TerminalInterface to what the base unit answers.
  return AnswerUnitInterface(CUSBUnit::NonDelegatingQueryInterface(Iid, Object), static_cast<TerminalInterface*>(this),
                             Iid, IID_TerminalInterface, Object);
}

NTSTATUS CUSB10OutputTerminalUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = InitDescriptor(Descriptor, Hal);
  if (NT_SUCCESS(status)) {
    status = InitOutputTerminal(Hal);
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

USHORT CUSB10OutputTerminalUnit::DescriptorTerminalType() const {
  return UacTerminalDescriptor(DescriptorView()).wTerminalType;
}

BOOLEAN CUSB10OutputTerminalUnit::IsStreaming() const { return DescriptorTerminalType() == kUsbTerminalStreaming; }

UsbDeviceInterface* CUSB10OutputTerminalUnit::QueryUsb() {
  PVOID usb = nullptr;
  if (!NT_SUCCESS(m_Hal->QueryInterface(IID_UsbDeviceInterface, &usb))) {
    return nullptr;
  }
  return static_cast<UsbDeviceInterface*>(usb);
}

NTSTATUS CUSB10OutputTerminalUnit::ReadCurrentType(UsbDeviceInterface* Usb, USHORT* Type) {
  UCHAR answer[2];
  ULONG length = sizeof(answer);
  NTSTATUS status = UacInterfaceRequest(Usb, m_Requests.Kind, TRUE, m_Requests.Current, kValueTerminalType,
                                        Uac1UnitIndex(Usb, m_UnitId), answer, &length);
  // An answer shorter than two bytes is a failure.
  if (NT_SUCCESS(status) && length < sizeof(answer)) {
    status = STATUS_UNSUCCESSFUL;
  }
  *Type = USHORT(answer[0] | (answer[1] << 8));
  return status;
}

NTSTATUS CUSB10OutputTerminalUnit::SelectType(UsbDeviceInterface* Usb, USHORT Type) {
  // The type is sent little-endian.
  UCHAR data[2] = {UCHAR(Type), UCHAR(Type >> 8)};
  ULONG length = sizeof(data);
  return UacInterfaceRequest(Usb, m_Requests.Kind, FALSE, m_Requests.Select, kValueTerminalType,
                             Uac1UnitIndex(Usb, m_UnitId), data, &length);
}

// Accepts only indexes present in the type list, then persists the choice under the unit's
// settings value.
NTSTATUS CUSB10OutputTerminalUnit::AdoptListedType(ULONG Index) {
  PAGED_CODE();
  ULONG entry = 0;
  if (!FindEntry(Index, &entry)) {
    return STATUS_UNSUCCESSFUL;
  }
  m_CurrentIndex = Index;
  StoreCurrentIndex();
  return STATUS_SUCCESS;
}

void CUSB10OutputTerminalUnit::StoreCurrentIndex() {
  ULONG index = m_CurrentIndex;
  Uac1AccessUacUnitValue(m_Hal->GetDeviceObject(), kSettingsWrite, m_UnitId, &index);
}

BOOLEAN CUSB10OutputTerminalUnit::FindEntry(ULONG Index, ULONG* Entry) const {
  // Linear search that returns the first entry holding Index.
  for (ULONG i = 0; i < m_TypeCount; ++i) {
    if (m_TypeIndexes[i] == Index) {
      *Entry = i;
      return TRUE;
    }
  }
  return FALSE;
}

// With a list of types the start index must be one the device offers: the stored (or chosen)
// one, else the one the device reports, else the first entry's.
ULONG CUSB10OutputTerminalUnit::ChooseStartIndex(ULONG Candidate, BOOLEAN Reported, ULONG ReportedIndex) const {
  ULONG entry = 0;
  if (m_TypeCount < 2 || FindEntry(Candidate, &entry)) {
    return Candidate;
  }
  if (Reported && FindEntry(ReportedIndex, &entry)) {
    return ReportedIndex;
  }
  return m_TypeIndexes[0];
}

// Any previous arrays are freed first. All four arrays are sized by Count, and m_TypeCount is set
// only after all four exist, so a partial failure leaves everything null with a count of 0.
NTSTATUS CUSB10OutputTerminalUnit::AllocateJackResource(ULONG Count) {
  FreeJackResource();
  const ULONG tag = m_Requests.Tag;
  m_TypeIndexes = static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(Count) * sizeof(ULONG), NonPagedPoolNx, tag));
  m_Types = static_cast<USHORT*>(AllocateZeroedPool(SIZE_T(Count) * sizeof(USHORT), NonPagedPoolNx, tag));
  m_JackCounts = static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(Count) * sizeof(ULONG), NonPagedPoolNx, tag));
  m_Jacks = static_cast<JackDescriptionRecord**>(
      AllocateZeroedPool(SIZE_T(Count) * sizeof(JackDescriptionRecord*), NonPagedPoolNx, tag));
  if (m_TypeIndexes == nullptr || m_Types == nullptr || m_JackCounts == nullptr || m_Jacks == nullptr) {
    FreeJackResource();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_TypeCount = Count;
  return STATUS_SUCCESS;
}

void CUSB10OutputTerminalUnit::FreeJackResource() {
  if (m_Jacks != nullptr) {
    // Each entry's jack records are freed before the pointer array that holds them.
    for (ULONG i = 0; i < m_TypeCount; ++i) {
      FreeTaggedPool(m_Jacks[i]);
    }
  }
  FreeTaggedPool(m_Jacks);
  FreeTaggedPool(m_JackCounts);
  FreeTaggedPool(m_Types);
  FreeTaggedPool(m_TypeIndexes);
  m_Jacks = nullptr;
  m_JackCounts = nullptr;
  m_Types = nullptr;
  m_TypeIndexes = nullptr;
  // With the pointers nulled and the count reset, a second call frees nothing.
  m_TypeCount = 0;
}

NTSTATUS CUSB10OutputTerminalUnit::InitIdentity(CAudioHal* Hal) {
  PAGED_CODE();
  m_Hal = Hal;
  const UacOutputTerminalDescriptor terminal(DescriptorView());
  // The unit id and source id come from the descriptor and replace the one given to the
  // constructor.
  m_UnitId = terminal.bTerminalID;
  m_TypeCode = kUac1OutputTerminal;
  const ULONG source = terminal.bSourceID;
  return InitSourceIds(1, &source);
}

NTSTATUS CUSB10OutputTerminalUnit::InitOutputTerminal(CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = InitIdentity(Hal);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const ULONG nextId = Hal->GetUnitCount();
  const PDEVICE_OBJECT device = Hal->GetDeviceObject();

  // Starts from the index of the descriptor's type; a stored settings value overrides it only when
  // it is below kTerminalTypeIndexCount.
  ULONG stored = Uac1OutputTerminalIndex(DescriptorTerminalType());
  ULONG saved = stored;
  const BOOLEAN hasSaved =
      NT_SUCCESS(Uac1AccessUacUnitValue(device, kSettingsRead, m_UnitId, &saved)) && saved < kTerminalTypeIndexCount;
  if (hasSaved) {
    stored = saved;
  }
  const ULONG* own = nullptr;
  // A unit with its own type list skips all device queries.
  if (OwnTypeIndexes(&own) != 0) {
    return InitOwnTypes(Hal, nextId, hasSaved, saved);
  }
  const ULONG initByDevice = Uac1ReadSettingsDword(device, kInitByDevice);

  // A streaming terminal gets a single entry and no USB requests, so no jack information is read.
  if (IsStreaming()) {
    status = AllocateJackResource(1);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    m_CurrentIndex = stored;
    m_TypeIndexes[0] = stored;
    m_Types[0] = kUsbTerminalStreaming;
    StartIndexChosen();
    return CreateUnits(Hal, nextId);
  }

  UsbDeviceInterface* usb = QueryUsb();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  USHORT reportedType = 0;
  const BOOLEAN reported = NT_SUCCESS(ReadCurrentType(usb, &reportedType));
  // A readable but unaccepted device type fails the whole terminal.
  if (reported && !AcceptsReportedType(reportedType)) {
    usb->Release();
    HalTraceError("CUSB10OutputTerminalUnit::InitOutputTerminal unit %u reports type 0x%04X", m_UnitId, reportedType);
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG reportedIndex = Uac1OutputTerminalIndex(reportedType);
  // The device's type wins when it answered and INITOTTYPEBYSEL is nonzero, unless this variant
  // lets a saved index win and one was saved. For example, with StoredTypeWins FALSE a saved index
  // is ignored whenever the device reported its type.
  const BOOLEAN deviceChooses = reported && initByDevice != 0 && !(m_StoredTypeWins && hasSaved);
  const ULONG candidate = deviceChooses ? reportedIndex : stored;

  status = InitJackInformation(usb);
  if (NT_SUCCESS(status)) {
    m_CurrentIndex = ChooseStartIndex(candidate, reported, reportedIndex);
    ULONG entry = 0;
    // InitJackInformation selects each listed type in turn while reading jacks, so the chosen type
    // has to be selected again.
    if (m_TypeCount >= 2 && FindEntry(m_CurrentIndex, &entry)) {
      SelectType(usb, m_Types[entry]);
    }
  }
  usb->Release();
  if (!NT_SUCCESS(status)) {
    HalTraceError("CUSB10OutputTerminalUnit::InitOutputTerminal unit %u jack information %x", m_UnitId, status);
    return status;
  }
  StartIndexChosen();
  return CreateUnits(Hal, nextId);
}

// The list starts on its first index; a stored index counts only when the list holds it.
NTSTATUS CUSB10OutputTerminalUnit::InitOwnTypes(CAudioHal* Hal, ULONG NextId, BOOLEAN HasSaved, ULONG Saved) {
  PAGED_CODE();
  const ULONG* indexes = nullptr;
  const ULONG count = OwnTypeIndexes(&indexes);
  NTSTATUS status = AllocateJackResource(count);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  RtlCopyMemory(m_TypeIndexes, indexes, SIZE_T(count) * sizeof(ULONG));
  ULONG entry = 0;
  m_CurrentIndex = HasSaved && FindEntry(Saved, &entry) ? Saved : indexes[0];
  StartIndexChosen();
  return CreateUnits(Hal, NextId);
}

NTSTATUS CUSB10OutputTerminalUnit::CreateUnits(CAudioHal* Hal, ULONG NextId) {
  PAGED_CODE();
  const NTSTATUS status = CreateNodes(Hal, NextId);
  return NT_SUCCESS(status) ? AddUnitsAfterNodes(Hal) : status;
}

// Reads the two-byte entry count, then the whole list when there are at least two entries. For
// each entry it stores the type and its index, selects that type so that the jack query refers to
// it, and reads its jacks. The loop stops at the first failure.
NTSTATUS CUSB10OutputTerminalUnit::InitJackInformation(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  const USHORT index = Uac1UnitIndex(Usb, m_UnitId);
  UCHAR head[2];
  ULONG length = sizeof(head);
  NTSTATUS status =
      UacInterfaceRequest(Usb, m_Requests.Kind, TRUE, m_Requests.TypeList, kValueTerminalType, index, head, &length);
  ULONG count = NT_SUCCESS(status) && length == sizeof(head) ? ULONG(head[0] | (head[1] << 8)) : 0;

  UCHAR* list = nullptr;
  if (count >= 2) {
    // 64-bit arithmetic avoids overflow: a count of 65535 gives 393212 bytes, which is capped to
    // 0xFFFF.
    ULONGLONG bytes = kTypeListEntryBytes * ULONGLONG(count) + 2;
    if (bytes > kMaxWireLength) {
      bytes = kMaxWireLength;
    }
    list = static_cast<UCHAR*>(AllocateZeroedPool(SIZE_T(bytes), NonPagedPoolNx, m_Requests.Tag));
    if (list == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    length = ULONG(bytes);
    status =
        UacInterfaceRequest(Usb, m_Requests.Kind, TRUE, m_Requests.TypeList, kValueTerminalType, index, list, &length);
    if (!NT_SUCCESS(status)) {
      FreeTaggedPool(list);
      return status;
    }
    // The count is limited to the whole entries actually received. For example, a count of 3 asks
    // for 20 bytes, and a 14-byte answer keeps (14 - 2) / 6 = 2 entries.
    const ULONG whole = length >= 2 ? (length - 2) / kTypeListEntryBytes : 0;
    count = count < whole ? count : whole;
  }
  // Fewer than two entries is replaced by a single synthesized entry carrying the descriptor's
  // terminal type.
  if (count < 2) {
    FreeTaggedPool(list);
    list = static_cast<UCHAR*>(AllocateZeroedPool(2 + kTypeListEntryBytes, NonPagedPoolNx, m_Requests.Tag));
    if (list == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    const USHORT type = DescriptorTerminalType();
    list[0] = 1;
    list[2] = list[4] = UCHAR(type);
    list[3] = list[5] = UCHAR(type >> 8);
    count = 1;
  }

  status = AllocateJackResource(count);
  for (ULONG i = 0; NT_SUCCESS(status) && i < count; ++i) {
    const UCHAR* entry = list + 2 + kTypeListEntryBytes * i;
    m_Types[i] = USHORT(entry[0] | (entry[1] << 8));
    m_TypeIndexes[i] = Uac1OutputTerminalIndex(m_Types[i]);
    if (count >= 2) {
      SelectType(Usb, m_Types[i]);
    }
    status = FillJackDesc(Usb, i);
  }
  FreeTaggedPool(list);
  return status;
}

NTSTATUS CUSB10OutputTerminalUnit::FillJackDesc(UsbDeviceInterface* Usb, ULONG Entry) {
  PAGED_CODE();
  BOOLEAN answered = FALSE;
  NTSTATUS status = Uac1ReadJackRecords(Usb, m_Requests, m_UnitId, &answered, &m_JackCounts[Entry], &m_Jacks[Entry]);
  if (answered) {
    return status;
  }
  // Only a device that does not answer gets the HAL's default jack.
  status = Uac1DefaultJackRecord(static_cast<AudioHalInterface*>(m_Hal), m_Requests.Tag, 0, m_TypeIndexes[Entry],
                                 &m_Jacks[Entry]);
  m_JackCounts[Entry] = NT_SUCCESS(status) ? 1 : 0;
  return status;
}

// Creates one output terminal node per type entry with consecutive ids from NextId. A pin-type
// unit is added, taking the id after the last node, only when there are at least two types.
NTSTATUS CUSB10OutputTerminalUnit::CreateNodes(CAudioHal* Hal, ULONG NextId) {
  PAGED_CODE();
  TerminalInterface* owner = this;
  for (ULONG i = 0; i < m_TypeCount; ++i) {
    auto* node = new (NonPagedPoolNx, m_Requests.Tag) CUSBOutputTerminalUnit(nullptr, NextId, i);
    if (node == nullptr) {
      return STATUS_SUCCESS;  // the terminal keeps the nodes it has
    }
    HalDeviceInfo info = {};
    Hal->GetTerminalDeviceInfo(0, NodeInfoIndex(i), &info);
    NTSTATUS status =
        AttachChildUnit(this, Hal, node, [&](CUSBOutputTerminalUnit* n) { return n->Init(owner, &info); });
    if (!NT_SUCCESS(status)) {
      return status;
    }
    ++NextId;
  }
  return m_TypeCount < 2 ? STATUS_SUCCESS : AttachOutputPinType(Hal, NextId, m_Requests.Tag);
}

NTSTATUS CUSB10OutputTerminalUnit::AttachOutputPinType(CAudioHal* Hal, ULONG Id, ULONG Tag) {
  PAGED_CODE();
  TerminalInterface* owner = this;
  return AttachChildUnit(
      this, Hal, new (NonPagedPoolNx, Tag) CUSBOutputPinTypeUnit(nullptr, Id), [&](CUSBOutputPinTypeUnit* pinType) {
        return InitOutputPinType(pinType, owner, Hal->GetDeviceObject(), static_cast<AudioHalInterface*>(Hal));
      });
}

NTSTATUS CUSB10OutputTerminalUnit::GetTerminalTypeCurrentValue(ULONG* Index) {
  if (Index == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Index = m_CurrentIndex;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10OutputTerminalUnit::GetTerminalTypeCount(ULONG* Count) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = m_TypeCount;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10OutputTerminalUnit::GetTerminalTypeValueArray(ULONG* Indexes) {
  if (Indexes == nullptr) {
    // The caller's array must hold m_TypeCount entries.
    return STATUS_INVALID_PARAMETER;
  }
  for (ULONG i = 0; i < m_TypeCount; ++i) {
    Indexes[i] = m_TypeIndexes[i];
  }
  return STATUS_SUCCESS;
}

// Calls Update on source units of TypeCode, setting *Called when any was updated. FirstOnly stops
// after the first match.
void CUSB10OutputTerminalUnit::UpdateChildren(ULONG TypeCode, BOOLEAN FirstOnly, BOOLEAN* Called) {
  ULONG count = 0;
  GetSourceUnitCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* child = nullptr;
    if (!NT_SUCCESS(GetSourceUnit(i, &child)) || child == nullptr || child->GetUnitType() != TypeCode) {
      continue;
    }
    child->Update();
    *Called = TRUE;
    if (FirstOnly) {
      return;
    }
  }
}

NTSTATUS CUSB10OutputTerminalUnit::SetTerminalTypeValue(ULONG Index) {
  PAGED_CODE();
  // Selecting the current index again sends no request.
  if (Index == m_CurrentIndex) {
    return STATUS_SUCCESS;
  }
  ULONG entry = 0;
  if (!FindEntry(Index, &entry)) {
    return STATUS_UNSUCCESSFUL;
  }
  UsbDeviceInterface* usb = QueryUsb();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The device must accept the type before the index, the stored setting or any child changes.
  NTSTATUS status = SelectType(usb, m_Types[entry]);
  usb->Release();
  if (!NT_SUCCESS(status)) {
    HalTraceError("CUSB10OutputTerminalUnit::SetTerminalTypeValue unit %u refused %u: %x", m_UnitId, Index, status);
    return status;
  }
  m_CurrentIndex = Index;
  StoreCurrentIndex();
  BOOLEAN called = FALSE;
  UpdateChildren(kUnitOutputTerminal, FALSE, &called);
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10OutputTerminalUnit::GetJackCount(ULONG* Count, ULONG Entry) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // A streaming terminal reports no jacks for any entry.
  if (IsStreaming()) {
    *Count = 0;
    return STATUS_SUCCESS;
  }
  if (Entry >= m_TypeCount) {
    *Count = 0;
    return STATUS_INVALID_PARAMETER;
  }
  *Count = m_JackCounts[Entry];
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10OutputTerminalUnit::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) {
  PAGED_CODE();
  if (Entry >= m_TypeCount || IsStreaming() || !Uac1JackBufferFits(Size, Records, m_JackCounts[Entry])) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG jacks = m_JackCounts[Entry];
  RtlCopyMemory(Records, m_Jacks[Entry], SIZE_T(jacks) * sizeof(JackDescriptionRecord));
  // Entries other than the current one return their stored records, with IsConnected taken from a
  // settings value instead of the device.
  if (m_TypeIndexes[Entry] != m_CurrentIndex) {
    const ULONG connected = Uac1ReadSettingsDword(m_Hal->GetDeviceObject(), kUac1SetJackConnect) != 0 ? 1 : 0;
    for (ULONG j = 0; j < jacks; ++j) {
      Records[j].IsConnected = connected;
    }
    return STATUS_SUCCESS;
  }
  UsbDeviceInterface* usb = QueryUsb();
  // The current entry's records get their live state from the device.
  const NTSTATUS status = Uac1ApplyJackState(usb, m_Requests, m_UnitId, Records, jacks);
  if (usb != nullptr) {
    usb->Release();
  }
  return status;
}

NTSTATUS CUSB10OutputTerminalUnit::GetTerminalInfo(HalDeviceInfo*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSB10OutputTerminalUnit::SetTerminalInfo(const HalDeviceInfo*) { return STATUS_NOT_IMPLEMENTED; }

// Rereads the device's current type. If it is unchanged, nothing else happens. If it changed or
// could not be read, the pin-type unit (first only) and the terminal nodes are updated, and
// success is returned whenever any child was updated.
NTSTATUS CUSB10OutputTerminalUnit::CheckUpdateUnit(ULONG, ULONG, ULONG*) {
  PAGED_CODE();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  UsbDeviceInterface* usb = QueryUsb();
  if (usb != nullptr) {
    USHORT type = 0;
    status = ReadCurrentType(usb, &type);
    usb->Release();
    if (NT_SUCCESS(status)) {
      const ULONG index = Uac1ReportedOutputTerminalIndex(type);
      if (index == m_CurrentIndex) {
        return status;
      }
      m_CurrentIndex = index;
      StoreCurrentIndex();
    }
  }
  BOOLEAN called = FALSE;
  UpdateChildren(kUnitOutputPinType, TRUE, &called);
  UpdateChildren(kUnitOutputTerminal, FALSE, &called);
  return called ? STATUS_SUCCESS : status;
}
