// Generic UAC1 HAL: probe, device information, status thread, renaming and power.
// PASSIVE_LEVEL except StatusCompletion (DISPATCH_LEVEL).
#include "uac1/HalUAC10.h"

#include <ntstrsafe.h>

#include "interfaces/AdapterExtension.h"
#include "hal/SubdevicePrefix_tables.h"
#include "hal/HalStatusRequest.h"
#include "common/PoolHelpers.h"
#include "interfaces/StreamEngineInterface.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"
#include "descriptors/UsbDescriptorWalker.h"

namespace {

// Tried first by UsbReadChipIdString; the secondary selector is read only when this one fails.
constexpr UCHAR kChipStringPrimary = 0x50;
constexpr UCHAR kChipStringSecondary = 0x32;
constexpr KPRIORITY kStatusThreadPriority = 24;
// Size of one status word from the interrupt endpoint. A pipe is taken as the status pipe only
// when its maximum packet size equals this, and ControlOriginator needs at least this many bytes.
constexpr USHORT kStatusPacketBytes = 2;
// 102 bytes is 51 WCHARs, the buffer an engine name is read into or built in; kEngineNameChars
// bounds the formatted name below that, so the last slots stay zero.
constexpr ULONG kEngineNameBytes = 102;
constexpr ULONG kEngineNameChars = 49;

// The record every terminal kind starts with: no presence detection data, connected.
constexpr JackDescriptionRecord kDefaultJack = {0, 0, 0, 14, 0, 0, 0, 1, 0};

// Selects ProbeChipString's action for a matched identification string: return with a zero record,
// read a version register, check two model registers, or copy the row's mask, value and flags.
enum class ChipProbe : UCHAR { Nothing, Read7J33, CheckK4R9, SetRecord };

// identification code, what the probe does, record for SetRecord (mask, value, flags)
struct ChipProbeRow {
  ChipIdCode Code;
  ChipProbe Probe;
  ULONG FeatureMask;
  ULONG FeatureValue;
  ULONG Flags;
};
// Searched in order and the first matching code wins; a string matching no row leaves the zeroed
// record and the probe succeeds.
const ChipProbeRow kChipProbes[] = {
    {{u"7J33", 4}, ChipProbe::Read7J33, 0, 0, 0},
    {{u"AbK4T6", 6}, ChipProbe::Nothing, 0, 0, 0},
    {{u"AbK4R9", 6}, ChipProbe::CheckK4R9, 0, 0, 0},
    {{u"3K47", 4}, ChipProbe::SetRecord, 0x23EF28F, 0, 0},
    {{u"AbK4N8", 6}, ChipProbe::SetRecord, 0, 0, kHalFlagAsioInterface},
};

// vendor, first product, last product, feature mask, flags cleared
struct Device7J33Row {
  USHORT VendorId;
  USHORT ProductFirst;
  USHORT ProductLast;
  ULONG FeatureMask;
  ULONG FlagsCleared;
};
// Every row is checked and a later match overrides an earlier one; a row matches when the vendor
// is equal and the product lies in the inclusive range, e.g. 0x0D8C:0x0065 gives mask 0x3E00A0.
const Device7J33Row k7J33Devices[] = {
    {0x09DA, 0x2701, 0x2703, 0x3E00A5, 0},
    {0x0D8C, 0x0065, 0x0065, 0x3E00A0, 0},
    {0x251F, 0x3001, 0x3001, 0x3E00A4, 1},
};

// Devices without an identification string that still get a record.
struct NoStringRow {
  USHORT VendorId;
  USHORT ProductId;
  ULONG FeatureMask;
  ULONG FeatureValue;
};
// Consulted only when neither identification string can be read; it needs an exact vendor and
// product match, otherwise the probe fails with the read status.
const NoStringRow kNoStringDevices[] = {
    {0x1B1C, 0x0A04, 0x24, 0},
    {0x047F, 0xD957, 0x3C0264, 12},
};

// One-byte vendor read: length is passed in as 1 and may be updated by Uac1VendorRead; the
// caller's byte keeps its initial value if the read fails.
NTSTATUS ReadRegister(UsbDeviceInterface* usb, UCHAR request, USHORT value, UCHAR* byte) {
  ULONG length = 1;
  return Uac1VendorRead(usb, request, value, byte, &length);
}

}  // namespace

// The returned interface carries a reference from QueryInterface that the caller must Release; a
// failed query yields null instead of a partly set pointer.
UsbDeviceInterface* HalQueryUsb(IUnknown* Unknown) {
  PVOID usb = nullptr;
  return NT_SUCCESS(Unknown->QueryInterface(IID_UsbDeviceInterface, &usb)) ? static_cast<UsbDeviceInterface*>(usb)
                                                                           : nullptr;
}

ULONG HalConfigurationLength(UsbDeviceInterface* Usb, const UCHAR** Configuration) {
  *Configuration = reinterpret_cast<const UCHAR*>(Usb->GetConfigurationDescriptor());
  return UsbStoredConfigurationLength(*Configuration);
}

NTSTATUS CreateHalUAC10(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId) {
  return CreateClassHal<CHalUAC10>(Unknown, kTagUac1, OuterUnknown, VendorId, ProductId);
}

CHalUAC10::CHalUAC10(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId)
    : CHalUAC10(OuterUnknown, VendorId, ProductId, kTagUac1) {}

CHalUAC10::CHalUAC10(PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, ULONG UnitTag)
    : CAudioHal(OuterUnknown), m_VendorId(VendorId), m_ProductId(ProductId), m_UnitTag(UnitTag) {
  KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_ThreadDoneEvent, NotificationEvent, FALSE);
}

// Stop runs first so the status thread, which walks m_UsbUnits, has ended before the units are
// released. Each unit drops the reference InsertUsbUnit took.
CHalUAC10::~CHalUAC10() {
  HalTraceInfo("CHalUAC10::~CHalUAC10");
  Stop();
  ReleaseStatusInterface();
  if (m_UsbUnits != nullptr) {
    CUSBUnit* unit = nullptr;
    while (m_UsbUnits->RemoveHead(&unit)) {
      unit->Release();
    }
    DeleteObjectList(m_UsbUnits);
  }
}

// A successful IID_UsbHalInterface answer takes a reference as any QueryInterface does; derived
// HALs pass their own view in UsbHal so the pointer matches their layout.
NTSTATUS CHalUAC10::QueryHalInterface(REFIID Iid, PVOID* Object, PVOID UsbHal) {
  if (Object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (IsEqualGUID(Iid, IID_UsbHalInterface)) {
    *Object = UsbHal;
    AddRef();
    return STATUS_SUCCESS;
  }
  return CAudioHal::NonDelegatingQueryInterface(Iid, Object);
}

NTSTATUS CHalUAC10::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  return QueryHalInterface(Iid, Object, static_cast<UsbHalInterface*>(this));
}

NTSTATUS CHalUAC10::GetHalCallbackObject(PCALLBACK_OBJECT* CallbackObject) {
  if (CallbackObject == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  *CallbackObject = HalCallbackObject;
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::InitChipRegisters(ULONG) { return STATUS_SUCCESS; }

// The list must exist, which Init ensures. The reference is taken before AddHead and given back if
// the node cannot be allocated, so a failed insert leaves the caller's count unchanged.
NTSTATUS CHalUAC10::InsertUsbUnit(CUSBUnit* Unit) {
  if (Unit == nullptr || m_UsbUnits == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  Unit->AddRef();
  if (m_UsbUnits->AddHead(Unit) == nullptr) {
    Unit->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::GetUsbUnitById(ULONG Id, CUSBUnit** Unit) {
  if (Unit == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Unit = nullptr;
  if (m_UsbUnits == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  CUSBUnit* candidate = nullptr;
  // The walk does not stop at a match: when ids repeat, the unit found last walking from the head
  // is returned.
  for (ListNode* position = m_UsbUnits->GetHeadPosition(); m_UsbUnits->GetNext(&position, &candidate);) {
    if (candidate->GetUnitId() == Id) {
      *Unit = candidate;
    }
  }
  return *Unit != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

NTSTATUS CHalUAC10::Init(PRESOURCELIST ResourceList, PDEVICE_OBJECT DeviceObjectIn, PDEVICE_OBJECT LowerDeviceIn,
                         PDEVICE_OBJECT PhysicalDeviceIn) {
  PAGED_CODE();
  // The list is created only once, so a repeated Init keeps the units already inserted.
  if (m_UsbUnits == nullptr) {
    m_UsbUnits = NewObjectList(m_UnitTag);
    if (m_UsbUnits == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  return CAudioHal::Init(ResourceList, DeviceObjectIn, LowerDeviceIn, PhysicalDeviceIn);
}

NTSTATUS CHalUAC10::InitDefaultJackDescriptions() {
  PAGED_CODE();
  NTSTATUS result = STATUS_SUCCESS;
  // Every direction and terminal index is attempted even after a failure; any single failure makes
  // the overall result STATUS_UNSUCCESSFUL.
  for (ULONG direction = 0; direction < kHalDirectionCount; ++direction) {
    for (ULONG index = 0; index < kTerminalTypeIndexCount; ++index) {
      if (!NT_SUCCESS(SetDefaultJackDescription(direction, index, &kDefaultJack))) {
        result = STATUS_UNSUCCESSFUL;
      }
    }
  }
  return result;
}

NTSTATUS CHalUAC10::ProbeChipString(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  ChipIdString id;
  NTSTATUS status = UsbReadChipIdString(Usb, kChipStringPrimary, &id);
  if (!NT_SUCCESS(status)) {
    status = UsbReadChipIdString(Usb, kChipStringSecondary, &id);
  }
  // The record is cleared after the string reads and before any branch, so every path below starts
  // from zero mask, value and flags.
  RtlZeroMemory(&DeviceInfo, sizeof(DeviceInfo));
  if (!NT_SUCCESS(status)) {
    for (const NoStringRow& row : kNoStringDevices) {
      if (row.VendorId == m_VendorId && row.ProductId == m_ProductId) {
        DeviceInfo.FeatureMask = row.FeatureMask;
        DeviceInfo.FeatureValue = row.FeatureValue;
        return STATUS_SUCCESS;
      }
    }
    HalTraceError("CHalUAC10::ProbeChipString no identification string on %04X:%04X: 0x%08X", m_VendorId, m_ProductId,
                  status);
    return status;
  }
  const ChipProbeRow* row = nullptr;
  for (const ChipProbeRow& candidate : kChipProbes) {
    if (ChipIdMatches(candidate.Code, id)) {
      row = &candidate;
      break;
    }
  }
  if (row == nullptr) {
    return STATUS_SUCCESS;
  }
  switch (row->Probe) {
    case ChipProbe::Nothing:
      return STATUS_SUCCESS;
    case ChipProbe::SetRecord:
      DeviceInfo.FeatureMask = row->FeatureMask;
      DeviceInfo.FeatureValue = row->FeatureValue;
      DeviceInfo.Flags = row->Flags;
      return STATUS_SUCCESS;
    case ChipProbe::Read7J33: {
      UCHAR version = 0;
      // Only version 0x1F changes the record; any other value keeps it all zero, and a failed read
      // fails the whole probe.
      status = ReadRegister(Usb, 2, 0x51, &version);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      if (version != 0x1F) {
        return STATUS_SUCCESS;
      }
      DeviceInfo.FeatureMask = 0x3E10A0;
      for (const Device7J33Row& device : k7J33Devices) {
        if (device.VendorId == m_VendorId && m_ProductId >= device.ProductFirst && m_ProductId <= device.ProductLast) {
          DeviceInfo.FeatureMask = device.FeatureMask;
          DeviceInfo.Flags &= ~device.FlagsCleared;
        }
      }
      return STATUS_SUCCESS;
    }
    case ChipProbe::CheckK4R9: {
      UCHAR b = 0;
      UCHAR a = 0;
      status = ReadRegister(Usb, 0, 0x1A, &b);
      if (NT_SUCCESS(status)) {
        status = ReadRegister(Usb, 0, 0x20, &a);
      }
      if (!NT_SUCCESS(status)) {
        return status;
      }
      // Bits 1 to 3 of the first register pick the model. Example: b = 0x1E gives model 14 and the
      // ASIO flag; b = 0x19 gives model 8 and flags 0; any a with bit 1 set is refused.
      const ULONG model = b & 0x0E;
      if ((a & 2) != 0 || (model != 8 && model != 14)) {
        HalTraceError("CHalUAC10::ProbeChipString unsupported chip variant 0x%02X 0x%02X", b, a);
        return STATUS_UNSUCCESSFUL;
      }
      DeviceInfo.FeatureMask = 0x3E087;
      DeviceInfo.Flags = model == 14 ? kHalFlagAsioInterface : 0;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::ParseDescriptors(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  // Both lambdas forward to this class's parser overrides; ParseAudioInterfaces finds the control
  // and streaming interfaces in the stored configuration and stops when the control parse fails.
  return ParseAudioInterfaces(
      Usb, [this](const UCHAR* control, ULONG length) { return UsbParseAudioControl10Interface(control, length); },
      [this](const UCHAR* configuration, const UCHAR* streaming, ULONG length) {
        return UsbParseAudioStream10Interface(configuration, streaming, length);
      });
}

NTSTATUS CHalUAC10::ProbHW() {
  PAGED_CODE();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // Descriptors are parsed only after a successful chip probe, and the USB reference is released
  // on every path past the query.
  NTSTATUS status = ProbeChipString(usb);
  if (NT_SUCCESS(status)) {
    status = ParseDescriptors(usb);
  }
  usb->Release();
  HalTraceInfo("CHalUAC10::ProbHW 0x%08X", status);
  return status;
}

NTSTATUS CHalUAC10::GetDeviceInfo(ULONG EngineIndex, HalDeviceInfo* Info) {
  PAGED_CODE();
  ULONG direction = 0;
  ULONG terminal = 0;
  StreamEngineBaseInterface* engine = nullptr;
  // Walks engines 0 through EngineIndex and keeps the last one found, so an index past the end
  // uses the last engine and no engines at all give direction 0, terminal 0.
  for (ULONG i = 0; i <= EngineIndex && StreamEngines != nullptr && StreamEngines->GetAt(LONG(i), &engine); ++i) {
    direction = engine->GetType();
    terminal = engine->GetTerminalTypeIndex();
  }
  NTSTATUS status = GetTerminalDeviceInfo(direction, terminal, Info);
  // Any success code, informational ones included, is reported as plain STATUS_SUCCESS.
  return NT_SUCCESS(status) ? STATUS_SUCCESS : status;
}

NTSTATUS CHalUAC10::GetTerminalDeviceInfo(ULONG Direction, ULONG TerminalTypeIndex, HalDeviceInfo* Info) {
  if (Info == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  HalDeviceInfo record = {};
  // Every direction other than render counts as capture here.
  const BOOLEAN capture = Direction != kEngineDirectionRender;
  if (m_VendorId == 0x0D8C && m_ProductId == 0x0058) {
    // For this device only capture terminal index 7 adds 0x800000 to the probed mask; the probed
    // FeatureValue is not copied.
    record.FeatureMask = DeviceInfo.FeatureMask | (capture && TerminalTypeIndex == 7 ? 0x800000 : 0);
    record.Flags = DeviceInfo.Flags;
  } else if (m_VendorId == 0x125F && m_ProductId == 0x8528) {
    if (capture) {
      record.FeatureMask = TerminalTypeIndex == 7 ? 0x28000 : 0;
    } else {
      record.FeatureMask = TerminalTypeIndex == 2 ? 8 : TerminalTypeIndex == 18 ? 0x40000 : 0;
    }
    record.Flags = DeviceInfo.Flags;
  } else if (TerminalTypeIndex != 3) {
    record.FeatureMask = DeviceInfo.FeatureMask;
    record.FeatureValue = DeviceInfo.FeatureValue;
    record.Flags = DeviceInfo.Flags;
  }
  *Info = record;
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Start, stop and the status thread

NTSTATUS CHalUAC10::Start() {
  // A running status thread is left alone on repeated starts. A device without a suitable status
  // pipe starts without a thread, but a failure selecting the pipe or creating the thread skips
  // CAudioHal::Start.
  PAGED_CODE();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(this));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = STATUS_SUCCESS;
  if (m_StatusThread == nullptr) {
    KeClearEvent(&m_StopEvent);
    status = SelectStatusPipe(usb);
    if (NT_SUCCESS(status) && m_StatusPipeIndex != 0xFF) {
      status = CreateStatusThread(kStatusThreadPriority);
    }
  }
  usb->Release();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return CAudioHal::Start();
}

NTSTATUS CHalUAC10::SelectControlInterface(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  const UCHAR* configuration = nullptr;
  const ULONG length = HalConfigurationLength(Usb, &configuration);
  const UCHAR* control =
      UsbFindAudioInterface(configuration, length, kAudioSubclassControl, m_ControlInterfaceNumber, 0);
  // Bytes 2 and 4 of a standard interface descriptor are bInterfaceNumber and bNumEndpoints; with
  // no endpoints there is nothing to select and no status pipe.
  if (control == nullptr || control[4] == 0) {
    return STATUS_SUCCESS;
  }
  const ULONG endpoints = control[4];
  const ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(endpoints);
  auto* urb = static_cast<PURB>(AllocateZeroedPool(urbBytes, NonPagedPoolNx, kTagUrb));
  if (urb == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildSelectInterfaceRequest(urb, USHORT(urbBytes), Usb->GetConfigurationHandle(), control[2], 0);
  NTSTATUS status = Usb->SubmitUrbSync(urb);
  // Frees any earlier copy and resets the pipe index before a new copy is stored, so a repeated
  // start does not leak it.
  ReleaseStatusInterface();
  if (NT_SUCCESS(status)) {
    const ULONG interfaceBytes = GET_USBD_INTERFACE_SIZE(endpoints);
    m_StatusInterface =
        static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroedPool(interfaceBytes, NonPagedPoolNx, kTagUrb));
    if (m_StatusInterface == nullptr) {
      status = STATUS_INSUFFICIENT_RESOURCES;
    } else {
      // The pipe information is copied out because the URB that holds it is freed below, while the
      // status thread keeps using the pipe handles.
      RtlCopyMemory(m_StatusInterface, &urb->UrbSelectInterface.Interface, interfaceBytes);
    }
  }
  FreeTaggedPool(urb);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC10::SelectControlInterface select interface %u failed 0x%08X", control[2], status);
  }
  return status;
}

// Selects the Audio Control interface and finds its status endpoint; StatusInterface is kept
// only when there is one.
NTSTATUS CHalUAC10::SelectStatusPipe(UsbDeviceInterface* Usb) {
  PAGED_CODE();
  NTSTATUS status = SelectControlInterface(Usb);
  if (!NT_SUCCESS(status) || m_StatusInterface == nullptr) {
    return status;
  }
  const ULONG pipes = m_StatusInterface->NumberOfPipes;
  // The first IN interrupt pipe with a two-byte packet becomes the status pipe; if none matches,
  // the copy is freed and the index returns to 0xFF, which Start reads as no thread.
  for (ULONG i = 0; i < pipes; ++i) {
    const USBD_PIPE_INFORMATION& pipe = m_StatusInterface->Pipes[i];
    if (USB_ENDPOINT_DIRECTION_IN(pipe.EndpointAddress) && pipe.PipeType == UsbdPipeTypeInterrupt &&
        pipe.MaximumPacketSize == kStatusPacketBytes) {
      m_StatusPipeIndex = UCHAR(i);
      return STATUS_SUCCESS;
    }
  }
  ReleaseStatusInterface();
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::CreateStatusThread(KPRIORITY Priority) {
  PAGED_CODE();
  KeClearEvent(&m_StopEvent);
  KeClearEvent(&m_ThreadDoneEvent);
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  HANDLE thread = nullptr;
  NTSTATUS status =
      PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, StatusThreadRoutine, this);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC10::CreateStatusThread status thread not created 0x%08X", status);
    ReleaseStatusInterface();
    return status;
  }
  PVOID object = nullptr;
  // The handle is closed below, so the referenced thread object is what StopStatusThread later
  // waits on and dereferences.
  status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
  if (NT_SUCCESS(status)) {
    m_StatusThread = static_cast<PKTHREAD>(object);
    KeSetPriorityThread(m_StatusThread, Priority);
  } else {
    // Without the object Stop could not tell that a thread runs; end it now.
    KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, nullptr);
    ReleaseStatusInterface();
    KeClearEvent(&m_StopEvent);
    KeClearEvent(&m_ThreadDoneEvent);
  }
  ZwClose(thread);
  return status;
}

void CHalUAC10::ReleaseStatusInterface() {
  FreeTaggedPool(m_StatusInterface);
  m_StatusInterface = nullptr;
  m_StatusPipeIndex = 0xFF;
}

// The stop event stays set until the next start: it also ends a rename's wait for the
// "UpdateMiniportDelay" time, which a property request may run when no status thread does.
void CHalUAC10::StopStatusThread() {
  PAGED_CODE();
  // Setting the event first makes a running loop leave its wait. The status interface is freed
  // only after the thread signals done, because the thread reads its pipe handle.
  KeSetEvent(&m_StopEvent, IO_NO_INCREMENT, FALSE);
  if (m_StatusThread == nullptr) {
    return;
  }
  KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, nullptr);
  ObDereferenceObject(m_StatusThread);
  m_StatusThread = nullptr;
  ReleaseStatusInterface();
  KeClearEvent(&m_ThreadDoneEvent);
}

NTSTATUS CHalUAC10::Stop() {
  PAGED_CODE();
  // The base HAL stops before the status thread, and the thread is always stopped even if the base
  // stop fails.
  CAudioHal::Stop();
  StopStatusThread();
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::StatusCompletion(PDEVICE_OBJECT, PIRP, PVOID Context) {
  // Context is the request's Done event. Returning STATUS_MORE_PROCESSING_REQUIRED keeps the IRP
  // with the request, so the thread can resubmit or free it.
  KeSetEvent(static_cast<PKEVENT>(Context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Static trampoline for PsCreateSystemThread; the thread must end itself with
// PsTerminateSystemThread.
void CHalUAC10::StatusThreadRoutine(PVOID Context) {
  static_cast<CHalUAC10*>(Context)->RunStatusThread();
  PsTerminateSystemThread(STATUS_SUCCESS);
}

namespace {

// The originator of a status word from the Audio Control interface, or -1.
LONG ControlOriginator(const HalStatusRequest& request) {
  // In a UAC1 status word a low nibble of 0 in byte 0 marks the Audio Control interface as source,
  // and byte 1 is the originating entity id. Example: bytes {0x00, 0x05} give 5, {0x01, 0x05} give
  // -1, and a one-byte transfer gives -1.
  return request.Transferred() >= kStatusPacketBytes && (request.Data[0] & 0x0F) == 0 ? LONG(request.Data[1]) : -1;
}

}  // namespace

void CHalUAC10::RunStatusThread() {
  PAGED_CODE();
  {
    // Scoped so the request is destroyed before ThreadDoneEvent is set; StopStatusThread frees the
    // status interface as soon as that event fires.
    HalStatusRequest request;
    if (request.Allocate(static_cast<AudioHalInterface*>(this), m_StatusInterface->Pipes[m_StatusPipeIndex].PipeHandle,
                         kStatusPacketBytes, kTagUac1)) {
      // The request goes out before the initial refresh so no status word sent during it is
      // missed.
      request.Submit(StatusCompletion);
      // Refresh every descriptor unit once, so the cache starts from the device.
      CUSBUnit* descriptorUnit = nullptr;
      for (ListNode* position = m_UsbUnits->GetHeadPosition(); m_UsbUnits->GetNext(&position, &descriptorUnit);) {
        NotifyHalListeners(descriptorUnit->GetUnitId());
      }
      RenameChangedEngines();
      // Index 0 is the request's completion and index 1 is the stop event, matching STATUS_WAIT_1
      // below.
      PVOID objects[2] = {request.Done, &m_StopEvent};
      for (;;) {
        const NTSTATUS wait =
            KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_1) {
          request.Abort();
          break;
        }
        if (request.Failed()) {
          HalTraceError("CHalUAC10::RunStatusThread interrupt request failed 0x%08X", request.Irp->IoStatus.Status);
          break;
        }
        const LONG originator = ControlOriginator(request);
        if (originator >= 0) {
          NotifyHalListeners(ULONG(originator));
          RenameChangedEngines();
        }
        request.Resubmit(StatusCompletion);
      }
      // On both exits the thread waits for the request's completion, so the IRP is finished before
      // the request is destroyed.
      KeWaitForSingleObject(request.Done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  KeSetEvent(&m_ThreadDoneEvent, IO_NO_INCREMENT, FALSE);
}

// A terminal type the device reports as changed marks the output pin type on its path, as a
// type chosen through the topology does; its engines are renamed and registered again.
void CHalUAC10::RenameChangedEngines() {
  PAGED_CODE();
  // With no engines there is nothing to rename, and NeedReenumStreamEngineType would only report
  // STATUS_UNSUCCESSFUL.
  if (GetStreamEngineCount() != 0) {
    NeedReenumStreamEngineType();
  }
}

// ---------------------------------------------------------------------------------------------
// Renaming after a terminal type change, and power

BOOLEAN CHalUAC10::NameTaken(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG Number) {
  PAGED_CODE();
  const ULONG direction = Engine->GetType();
  // Formatted as prefix, "Out" or "In", then a two-digit number, bounded to 48 characters.
  // Example: prefix "Line", capture, 3 gives "LineIn03".
  WCHAR candidate[kEngineNameChars + 1] = {};
  RtlStringCchPrintfW(candidate, kEngineNameChars, direction == kEngineDirectionRender ? u"%sOut%02d" : u"%sIn%02d",
                      Prefix, Number);
  StreamEngineBaseInterface* other = nullptr;
  for (ULONG i = 0; StreamEngines->GetAt(LONG(i), &other); ++i) {
    if (other == Engine || other->GetType() != direction) {
      continue;
    }
    WCHAR name[kEngineNameBytes / sizeof(WCHAR)] = {};
    if (NT_SUCCESS(other->GetName(name))) {
      // Forces termination in case GetName filled the whole buffer, so the comparison below stays
      // inside it.
      name[kEngineNameBytes / sizeof(WCHAR) - 1] = 0;
      ULONG k = 0;
      while (candidate[k] != 0 && candidate[k] == name[k]) {
        ++k;
      }
      // A name matches only when both strings end at the same position; a mere prefix match does
      // not count.
      if (candidate[k] == 0 && name[k] == 0) {
        return TRUE;
      }
    }
  }
  return FALSE;
}

// The number the renamed engine takes: counter - 1 as at start-up, unless another engine of its
// direction already carries that name; then the smallest number no such engine carries.
ULONG CHalUAC10::NameNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix, ULONG Counter) {
  PAGED_CODE();
  // Example: counter 3 prefers 2; counter 0 prefers 0 instead of wrapping below zero.
  const ULONG preferred = Counter == 0 ? 0 : Counter - 1;
  if (!NameTaken(Engine, Prefix, preferred)) {
    return preferred;
  }
  return SmallestFreeNumber(Engine, Prefix);
}

ULONG CHalUAC10::SmallestFreeNumber(StreamEngineBaseInterface* Engine, const WCHAR* Prefix) {
  PAGED_CODE();
  constexpr ULONG kLastNumber = 99;  // names carry two digits
  ULONG number = 0;
  // Example: with 0 and 1 taken, 2 is returned; if 0 through 98 are all taken, 99 is returned
  // without being checked.
  while (number < kLastNumber && NameTaken(Engine, Prefix, number)) {
    ++number;
  }
  return number;
}

NTSTATUS CHalUAC10::RenameEngine(StreamEngineBaseInterface* Engine) {
  PAGED_CODE();
  auto* name = static_cast<WCHAR*>(AllocateZeroedPool(kEngineNameBytes, PagedPool, kTagTemp));
  if (name == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The miniport is unregistered before renaming; if that fails, the name stays unchanged and the
  // status is returned. AnnounceRenamedEngine registers the engine again afterwards.
  NTSTATUS status = Engine->UnregisterMiniport(DeviceObject);
  if (NT_SUCCESS(status)) {
    ULONG t = Engine->GetTerminalTypeIndex();
    if (t >= kSubdevicePrefixCount) {
      t = 0;  // as the adapter names an engine of an unknown kind
    }
    const AdapterExtension* adapter = GetAdapterExtension(DeviceObject);
    const BOOLEAN render = Engine->GetType() == kEngineDirectionRender;
    // The adapter extension's per-direction counter for this terminal kind gives the preferred
    // number, so a renamed engine follows the start-up numbering where possible.
    const ULONG counter = render ? adapter->RenderNameCount[t] : adapter->CaptureNameCount[t];
    const ULONG number = NameNumber(Engine, kSubdevicePrefixes[t], counter);
    status =
        RtlStringCchPrintfW(name, kEngineNameChars, render ? u"%sOut%02d" : u"%sIn%02d", kSubdevicePrefixes[t], number);
    if (NT_SUCCESS(status)) {
      status = Engine->SetName(name);
    }
  }
  FreeTaggedPool(name);
  return status;
}

BOOLEAN CHalUAC10::AcknowledgeTypeChange(StreamEngineBaseInterface* Engine) {
  PAGED_CODE();
  const ULONG units = Engine->GetUnitCount();
  for (ULONG u = 0; u < units; ++u) {
    UnitInterface* unit = nullptr;
    // Only the first output pin type unit on the path is consulted; the function returns after it,
    // whether or not its query succeeded.
    if (!NT_SUCCESS(Engine->GetUnit(u, &unit)) || unit == nullptr || unit->GetUnitType() != kUnitOutputPinType) {
      continue;
    }
    BOOLEAN changed = FALSE;
    PVOID pinType = nullptr;
    if (NT_SUCCESS(unit->QueryInterface(IID_OutputPinTypeInterface, &pinType))) {
      auto* outputPinType = static_cast<OutputPinTypeInterface*>(pinType);
      if (outputPinType->IsTypeChanged() != 0) {
        outputPinType->ClearTypeChanged();
        changed = TRUE;
      }
      outputPinType->Release();
    }
    return changed;
  }
  return FALSE;
}

NTSTATUS CHalUAC10::NeedReenumStreamEngineType() {
  PAGED_CODE();
  const ULONG engines = GetStreamEngineCount();
  if (engines == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = STATUS_SUCCESS;
  // Engines whose pin type did not change are skipped. The first rename or announce failure ends
  // the loop, leaving later engines unprocessed.
  for (ULONG e = 0; e < engines; ++e) {
    StreamEngineBaseInterface* engine = nullptr;
    status = GetStreamEngine(e, &engine);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    if (engine == nullptr) {
      continue;
    }
    const BOOLEAN changed = AcknowledgeTypeChange(engine);
    HalTraceInfo("CHalUAC10::NeedReenumStreamEngineType engine %u changed %u", e, changed);
    if (!changed) {
      continue;
    }
    status = RenameEngine(engine);
    if (NT_SUCCESS(status)) {
      status = AnnounceRenamedEngine(engine);
    }
    if (!NT_SUCCESS(status)) {
      HalTraceError("CHalUAC10::NeedReenumStreamEngineType engine %u: 0x%08X", e, status);
      return status;
    }
  }
  return status;
}

NTSTATUS CHalUAC10::AnnounceRenamedEngine(StreamEngineBaseInterface* Engine) {
  PAGED_CODE();
  return Engine->UpdateMiniport(DeviceObject, nullptr, static_cast<AudioHalInterface*>(this));
}

void CHalUAC10::PowerChangeState(POWER_STATE NewState) {
  PAGED_CODE();
  const ULONG state = NewState.DeviceState;
  // A request for the current state, or for any state outside D0 to D3, changes nothing.
  if (state == PowerState) {
    return;
  }
  if (state < PowerDeviceD0 || state > PowerDeviceD3) {
    return;
  }
  if (state == PowerDeviceD0) {
    // When returning to D0, chip registers and stored unit values are restored before the engines
    // are told of the new state.
    InitChipRegisters(0);
    RestoreUnitValues();
  }
  PowerState = state;
  StreamEngineBaseInterface* engine = nullptr;
  // PowerState is already updated here. The first engine failure stops the loop, but Start or Stop
  // below still runs.
  for (ULONG i = 0; StreamEngines != nullptr && StreamEngines->GetAt(LONG(i), &engine); ++i) {
    NTSTATUS status = engine->Reserved16();
    if (NT_SUCCESS(status) && state == PowerDeviceD0) {
      status = engine->UpdateMiniport(DeviceObject, nullptr, static_cast<AudioHalInterface*>(this));
    }
    if (!NT_SUCCESS(status)) {
      break;
    }
  }
  if (state == PowerDeviceD0) {
    // D0 restarts the base HAL and the status thread; any lower state stops both.
    Start();
  } else {
    Stop();
  }
}
