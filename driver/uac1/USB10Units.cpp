// UAC1 input terminal, mixer, processing, extension and selector units; paged, PASSIVE_LEVEL.
#include "uac1/USB10Units.h"

#include "common/PoolHelpers.h"
#include "uac1/Uac1Jacks.h"
#include "uac1/Uac1Requests.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "descriptors/Uac1Descriptors.h"
#include "units/UsbTopologyUnits.h"
#include "units/UsbUnitValues.h"

namespace {

// Asks the HAL for its USB device interface and returns nullptr when the query fails; every caller
// in this file calls Release on a non-null result.
UsbDeviceInterface* QueryUsb(CAudioHal* hal) {
  PVOID usb = nullptr;
  return NT_SUCCESS(hal->QueryInterface(IID_UsbDeviceInterface, &usb)) ? static_cast<UsbDeviceInterface*>(usb)
                                                                       : nullptr;
}

}  // namespace

NTSTATUS Uac1InitDescriptorUnit(CUSBUnit* Unit, const UCHAR* Descriptor, UCHAR Subtype, CAudioHal* Hal) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The length is the descriptor's own bLength byte, so anything shorter than 3 bytes cannot hold
  // the type and subtype bytes that IsClassInterface reads.
  const UsbDescriptorView view{Descriptor, Descriptor[0]};
  if (view.Length < 3 || !view.IsClassInterface(Subtype)) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = Uac1ValidateControlDescriptor(view);
  if (!NT_SUCCESS(status)) {
    HalTraceError("Uac1InitDescriptorUnit subtype %u: malformed descriptor of %u bytes", Subtype, view.Length);
    return status;
  }
  // Runs only after the subtype and the layout checks pass.
  return Unit->InitUsbUnit(Descriptor, static_cast<AudioHalInterface*>(Hal));
}

// Widens each one-byte baSourceID into a temporary ULONG array. For example, bytes 2, 3, 7 at
// PinsOffset give sources {3, 7}. The array is freed right after InitSourceIds returns, so that
// call has to keep a copy of its own.
NTSTATUS Uac1InitUnitSources(CUSBUnit* Unit, const UCHAR* Descriptor, ULONG PinsOffset, ULONG Tag) {
  PAGED_CODE();
  const ULONG count = Descriptor[PinsOffset];
  // No pins means an empty source list and no allocation.
  if (count == 0) {
    return Unit->InitSourceIds(0, nullptr);
  }
  auto* ids = static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(count) * sizeof(ULONG), PagedPool, Tag));
  if (ids == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < count; ++i) {
    ids[i] = Descriptor[PinsOffset + 1 + i];
  }
  NTSTATUS status = Unit->InitSourceIds(count, ids);
  FreeTaggedPool(ids);
  return status;
}

// --- input terminal ---

CUSB10InputTerminalUnit::CUSB10InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10InputTerminalUnit(Outer, UnitId, kUac1TerminalRequests) {}

CUSB10InputTerminalUnit::CUSB10InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests)
    : CUSBUnit(Outer), m_Requests(Requests) {
  // Provisional only: InitInputTerminal replaces it with the descriptor's bTerminalID.
  m_UnitId = UnitId;
}

NTSTATUS CUSB10InputTerminalUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac1InitDescriptorUnit(this, Descriptor, kUac1InputTerminal, Hal);
}

ULONG CUSB10InputTerminalUnit::ReportedTypeIndex() const { return Uac1InputTerminalIndex(TerminalType()); }

CUSB10InputTerminalUnit::~CUSB10InputTerminalUnit() {
  // Frees either the device's jack records or the single default record, whichever InitJacks left.
  FreeTaggedPool(m_Jacks);
  m_Jacks = nullptr;
}

NTSTATUS CUSB10InputTerminalUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  // Combines the base class's answer with TerminalInterface for IID_TerminalInterface.
  return AnswerUnitInterface(CUSBUnit::NonDelegatingQueryInterface(Iid, Object), static_cast<TerminalInterface*>(this),
                             Iid, IID_TerminalInterface, Object);
}

NTSTATUS CUSB10InputTerminalUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  // Order matters: InitInputTerminal reads DescriptorView, so the descriptor must be copied first,
  // and each later step runs only if the previous one succeeded.
  NTSTATUS status = InitDescriptor(Descriptor, Hal);
  if (NT_SUCCESS(status)) {
    status = InitInputTerminal(Hal);
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

USHORT CUSB10InputTerminalUnit::TerminalType() const { return UacTerminalDescriptor(DescriptorView()).wTerminalType; }

NTSTATUS CUSB10InputTerminalUnit::InitInputTerminal(CAudioHal* Hal) {
  PAGED_CODE();
  m_Hal = Hal;
  m_UnitId = UacTerminalDescriptor(DescriptorView()).bTerminalID;
  m_TypeCode = kUac1InputTerminal;
  // An input terminal takes no input from another unit, so its source list is empty.
  NTSTATUS status = InitSourceIds(0, nullptr);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Taken before the child is created; the HAL's unit count at this point becomes the new node's
  // id.
  const ULONG nextId = Hal->GetUnitCount();
  // One type index serves both the default jack record and the capture device information.
  const ULONG sideIndex = InputTerminalTypeIndex(TerminalType());
  // Streaming terminals get no jacks; GetJackDescription rejects them as well.
  if (TerminalType() != kUsbTerminalStreaming) {
    status = InitJacks(Hal, sideIndex);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  HalDeviceInfo info = {};
  Hal->GetTerminalDeviceInfo(kEngineDirectionCapture, sideIndex, &info);
  return AttachChildUnit(this, Hal, new (NonPagedPoolNx, m_Requests.Tag) CUSBInputTerminalUnit(nullptr, nextId),
                         [&](CUSBInputTerminalUnit* node) {
                           return InitUsbInputTerminal(node, static_cast<TerminalInterface*>(this), &info);
                         });
}

NTSTATUS CUSB10InputTerminalUnit::InitJacks(CAudioHal* Hal, ULONG TypeIndex) {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsb(Hal);
  BOOLEAN answered = FALSE;
  NTSTATUS status = usb != nullptr ? Uac1ReadJackRecords(usb, m_Requests, m_UnitId, &answered, &m_JackCount, &m_Jacks)
                                   : STATUS_UNSUCCESSFUL;
  if (usb != nullptr) {
    usb->Release();
  }
  // Running out of memory always fails. A device that answered with jacks but then failed also
  // fails. Any other failure, such as no USB interface, no answer or zero jacks, falls through to
  // the default record.
  if (status == STATUS_INSUFFICIENT_RESOURCES || (answered && m_JackCount != 0 && !NT_SUCCESS(status))) {
    return status;
  }
  if (!answered || m_JackCount == 0) {
    // Drops whatever partial records the device read left before the pointer is overwritten.
    FreeTaggedPool(m_Jacks);
    status = Uac1DefaultJackRecord(static_cast<AudioHalInterface*>(Hal), m_Requests.Tag, kEngineDirectionCapture,
                                   TypeIndex, &m_Jacks);
    // The count is 1 only when the default record was created; on failure it is 0 and the status
    // is returned.
    m_JackCount = NT_SUCCESS(status) ? 1 : 0;
  }
  return status;
}

// The current type is fixed by the descriptor's wTerminalType; no request goes to the device.
NTSTATUS CUSB10InputTerminalUnit::GetTerminalTypeCurrentValue(ULONG* Index) {
  if (Index == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Index = ReportedTypeIndex();
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10InputTerminalUnit::GetTerminalTypeCount(ULONG* Count) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10InputTerminalUnit::GetTerminalTypeValueArray(ULONG* Indexes) {
  // The one-element array is just the current index.
  return GetTerminalTypeCurrentValue(Indexes);
}

NTSTATUS CUSB10InputTerminalUnit::SetTerminalTypeValue(ULONG Index) {
  // Only the reported index is accepted, and nothing is sent to the device.
  return Index == ReportedTypeIndex() ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS CUSB10InputTerminalUnit::GetJackCount(ULONG* Count, ULONG) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = Uac1InputTerminalHasJacks(TerminalType()) ? m_JackCount : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CUSB10InputTerminalUnit::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) {
  PAGED_CODE();
  ULONG jacks = 0;
  GetJackCount(&jacks, Entry);
  // Streaming terminals, and buffers that cannot hold the jack count, are rejected before any
  // copy.
  if (TerminalType() == kUsbTerminalStreaming || !Uac1JackBufferFits(Size, Records, jacks)) {
    return STATUS_INVALID_PARAMETER;
  }
  // Copies the stored records and then lets Uac1ApplyJackState update them from the device. usb
  // may be nullptr here and is passed on as is.
  RtlCopyMemory(Records, m_Jacks, SIZE_T(jacks) * sizeof(JackDescriptionRecord));
  UsbDeviceInterface* usb = QueryUsb(m_Hal);
  const NTSTATUS status = Uac1ApplyJackState(usb, m_Requests, m_UnitId, Records, jacks);
  if (usb != nullptr) {
    usb->Release();
  }
  return status;
}

NTSTATUS CUSB10InputTerminalUnit::GetTerminalInfo(HalDeviceInfo*) { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSB10InputTerminalUnit::SetTerminalInfo(const HalDeviceInfo*) { return STATUS_NOT_IMPLEMENTED; }

// Ignores its first two arguments. It updates the first source unit of type kUnitInputTerminal,
// reports that unit's id, and stops; STATUS_UNSUCCESSFUL means no such source was found.
NTSTATUS CUSB10InputTerminalUnit::CheckUpdateUnit(ULONG, ULONG, ULONG* ChangedId) {
  ULONG count = 0;
  GetSourceUnitCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* child = nullptr;
    if (NT_SUCCESS(GetSourceUnit(i, &child)) && child != nullptr && child->GetUnitType() == kUnitInputTerminal) {
      if (ChangedId != nullptr) {
        *ChangedId = child->GetUnitId();
      }
      child->Update();
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// --- mixer ---

namespace {
// bNrInPins is at byte 4 in a mixer. In processing and extension units it is at byte 6, after
// their two-byte process type or extension code. SourceAt stays 0, so all three use the counted
// pin list.
const UacPinLayout kUac1MixerLayout = {4, kUac1MixerUnit, kTagUa10};
const UacPinLayout kUac1ProcessingLayout = {6, kUac1ProcessingUnit, kTagUa10};
const UacPinLayout kUac1ExtensionLayout = {6, kUac1ExtensionUnit, kTagUa10};
// wValue 0, GET_CUR, SET_CUR
const UacSelectorRequests kUac1SelectorRequests = {0, kUac1GetCur, kUac1SetCur, kTagUa10};
}  // namespace

CUSB10MixerUnit::CUSB10MixerUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10MixerUnit(Outer, UnitId, kUac1MixerLayout) {}

// The layout is held by reference, so it must outlive the unit; the layouts above are
// namespace-scope constants.
CUSB10MixerUnit::CUSB10MixerUnit(PUNKNOWN Outer, ULONG UnitId, const UacPinLayout& Layout)
    : CUSBUnit(Outer), m_Layout(Layout) {
  m_UnitId = UnitId;
}

NTSTATUS CUSB10MixerUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  // The subtype comes from the layout, so processing and extension descriptors are checked against
  // their own subtype.
  return Uac1InitDescriptorUnit(this, Descriptor, UCHAR(m_Layout.TypeCode), Hal);
}

NTSTATUS CUSB10MixerUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = InitDescriptor(Descriptor, Hal);
  if (NT_SUCCESS(status)) {
    status = InitMixerUnit(Hal);
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

NTSTATUS CUSB10MixerUnit::InitMixerUnit(CAudioHal* Hal) {
  PAGED_CODE();
  m_UnitId = UacUnitDescriptor(DescriptorView()).bUnitID;
  m_TypeCode = m_Layout.TypeCode;
  // With SourceAt set, a single source comes from that byte. Otherwise the counted list is used:
  // for the processing layout, byte 6 = 1 and byte 7 = 5 give sources {5}.
  const ULONG source = m_Layout.SourceAt != 0 ? m_Descriptor[m_Layout.SourceAt] : 0;
  NTSTATUS status = m_Layout.SourceAt != 0 ? InitSourceIds(1, &source)
                                           : Uac1InitUnitSources(this, m_Descriptor, m_Layout.PinsOffset, m_Layout.Tag);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The two-step cast picks one IUnknown path among the unit's several bases.
  IUnknown* owner = static_cast<UnitInterface*>(static_cast<UsbUnitInterface*>(this));
  return AttachChildUnit(this, Hal, new (NonPagedPoolNx, m_Layout.Tag) CUSBStereoMixUnit(nullptr, Hal->GetUnitCount()),
                         [&](CUSBStereoMixUnit* node) { return InitUsbStereoMix(node, owner); });
}

// --- processing, extension ---

CUSB10ProcessingUnit::CUSB10ProcessingUnit(PUNKNOWN Outer, ULONG UnitId, UCHAR Subtype)
    : CUSB10MixerUnit(Outer, UnitId, Subtype == kUac1ExtensionUnit ? kUac1ExtensionLayout : kUac1ProcessingLayout) {}

// --- selector ---

CUSB10SelectorUnit::CUSB10SelectorUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10SelectorUnit(Outer, UnitId, kUac1SelectorRequests) {}

CUSB10SelectorUnit::CUSB10SelectorUnit(PUNKNOWN Outer, ULONG UnitId, const UacSelectorRequests& Requests)
    : CUSBUnit(Outer), m_Requests(Requests) {
  m_UnitId = UnitId;
}

NTSTATUS CUSB10SelectorUnit::InitDescriptor(const UCHAR* Descriptor, CAudioHal* Hal) {
  return Uac1InitDescriptorUnit(this, Descriptor, kUac1SelectorUnit, Hal);
}

NTSTATUS CUSB10SelectorUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return AnswerUnitInterface(CUSBUnit::NonDelegatingQueryInterface(Iid, Object), static_cast<SelectorInterface*>(this),
                             Iid, IID_SelectorInterface, Object);
}

NTSTATUS CUSB10SelectorUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = InitDescriptor(Descriptor, Hal);
  if (NT_SUCCESS(status)) {
    status = InitSelectorUnit(Hal);
  }
  if (NT_SUCCESS(status)) {
    status = ChainConnectedUnits();
  }
  return status;
}

NTSTATUS CUSB10SelectorUnit::InitSelectorUnit(CAudioHal* Hal) {
  PAGED_CODE();
  m_Hal = Hal;
  m_UnitId = UacSelectorUnitDescriptor(DescriptorView()).bUnitID;
  m_TypeCode = kUac1SelectorUnit;
  // A selector's bNrInPins is also at byte 4, with baSourceID following.
  NTSTATUS status = Uac1InitUnitSources(this, m_Descriptor, 4, m_Requests.Tag);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return AttachChildUnit(this, Hal, new (NonPagedPoolNx, m_Requests.Tag) CUSBSelectorUnit(nullptr, Hal->GetUnitCount()),
                         [&](CUSBSelectorUnit* node) {
                           // Unlike the other nodes, the selector node also gets the HAL's device
                           // object.
                           return InitUsbSelector(node, static_cast<SelectorInterface*>(this), Hal->GetDeviceObject());
                         });
}

BOOLEAN CUSB10SelectorUnit::HasDescriptor() const {
  // Checks that a descriptor was copied and that its type and subtype bytes are CS_INTERFACE and
  // the selector subtype.
  return m_Descriptor != nullptr && m_Descriptor[1] == kCsInterface && m_Descriptor[2] == kUac1SelectorUnit;
}

NTSTATUS CUSB10SelectorUnit::Request(BOOLEAN In, UCHAR RequestCode, UCHAR* Value) {
  UsbDeviceInterface* usb = QueryUsb(m_Hal);
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = 1;
  // A one-byte class request to this unit, with wValue taken from m_Requests and the interface
  // index that Uac1UnitIndex computes for the unit id.
  NTSTATUS status = UacInterfaceRequest(usb, Uac1RequestKind::Class, In, RequestCode, m_Requests.Value,
                                        Uac1UnitIndex(usb, m_UnitId), Value, &length);
  usb->Release();
  // A transfer that succeeds but moves no byte counts as a failure.
  if (NT_SUCCESS(status) && length < 1) {
    status = STATUS_UNSUCCESSFUL;
  }
  return status;
}

NTSTATUS CUSB10SelectorUnit::GetSelectorValue(ULONG* Input) {
  PAGED_CODE();
  if (!HasDescriptor() || Input == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR value = 0;
  const NTSTATUS status = Request(TRUE, m_Requests.GetCurrent, &value);
  // The device byte goes through InputFromDevice, which by default is the identity mapping.
  return NT_SUCCESS(status) ? InputFromDevice(value, Input) : status;
}

NTSTATUS CUSB10SelectorUnit::SetSelectorValue(ULONG Input) {
  PAGED_CODE();
  // Inputs are numbered from 1. With bNrInPins 3, values 0 and 4 are rejected, and 2 is sent as
  // DeviceValue(2).
  if (!HasDescriptor() || Input < 1 || Input > UacSelectorUnitDescriptor(DescriptorView()).bNrInPins) {
    return STATUS_INVALID_PARAMETER;
  }
  UCHAR value = DeviceValue(Input);
  return Request(FALSE, m_Requests.SetCurrent, &value);
}

NTSTATUS CUSB10SelectorUnit::GetNumOfSelectorInput(ULONG* Count) {
  if (!HasDescriptor() || Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = UacSelectorUnitDescriptor(DescriptorView()).bNrInPins;
  return STATUS_SUCCESS;
}

// Listeners are not supported; the call always returns STATUS_NOT_IMPLEMENTED.
NTSTATUS CUSB10SelectorUnit::AddSelectorListener(SelectorInputInterface*) { return STATUS_NOT_IMPLEMENTED; }
