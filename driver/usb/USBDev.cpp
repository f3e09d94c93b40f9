/*
 * Implements the USB device object between the audio adapter and a chip-specific HAL. Init imports
 * INI settings and may start the idle timer. ProbHW reads descriptors, selects the configuration,
 * queries the bus interface, creates the HAL through g_halCreator and publishes names; audio and
 * power calls then go to HalAudio and HalPower. Synchronous URBs and internal requests go to
 * LowerDevice while BusyCount and PendingIoCount gate selective suspend, whose timer, DPC, work
 * item and idle IRP StopSelectiveSuspend drains. PowerChangeState finishes a held stop request
 * once D0 returns.
 */
#include "usb/USBDev.h"

#include <devpkey.h>
#include <ntstrsafe.h>

#include "common/DriverTrace.h"
#include "usb/IniFile.h"
#include "interfaces/SettingsAccess.h"
#include "common/PoolHelpers.h"
#include "interfaces/StreamEngineInterface.h"
#include "usb/UsbVendorRequest.h"

namespace {

constexpr USHORT kLanguageUsEnglish = 0x0409;
constexpr ULONG kDeviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr ULONG kStringBufferBytes = 260;
constexpr ULONG kStringRequestBytes = 256;
constexpr size_t kMaxNameCharacters = 50;
// Relative times in 100 ns units: -500 * 10000 is 500 ms and -100 * 10000 is 100 ms.
constexpr LONGLONG kSyncUrbTimeout = -500 * 10000LL;
constexpr LONGLONG kReadyWaitTimeout = -500 * 10000LL;
constexpr LONGLONG kPortRetryDelay = -100 * 10000LL;
// The first idle check comes after 5 s, then one every kIdlePeriodMs.
constexpr LONGLONG kIdleFirstDue = -5000 * 10000LL;
constexpr LONG kIdlePeriodMs = 5000;
constexpr ULONG kOneMillisecond = 10000;

// Shared by every CUSBDev; SetHalCreator replaces it for HALs created afterwards.
PFN_CREATE_HAL g_halCreator = UsbHalFactoryCreate;
const char* g_halClassName = nullptr;

// Default ASIO sample type of devices that need one other than 16 (which is never written).
struct AsioSampleTypeRow {
  USHORT vendorId;
  USHORT productId;
  ULONG sampleType;
};
constexpr AsioSampleTypeRow kAsioSampleTypes[] = {
    // vendor  product  sample type
    {0x0B05, 0x17F3, 17}, {0x30BE, 0x0101, 17}, {0x0B05, 0x17A8, 27},
    {0x0B05, 0x17CD, 27}, {0x1043, 0x8592, 27}, {0x1043, 0x8593, 27},
};
constexpr ULONG kDefaultAsioSampleType = 16;

// Linear search by vendor and product; any other pair gets kDefaultAsioSampleType.
ULONG DefaultAsioSampleType(USHORT vendorId, USHORT productId) {
  for (const auto& row : kAsioSampleTypes) {
    if (row.vendorId == vendorId && row.productId == productId) return row.sampleType;
  }
  return kDefaultAsioSampleType;
}

// Vendor 0x0D8C devices keep their manufacturer string to themselves except for these products.
constexpr USHORT kManufacturerNameVendor = 0x0D8C;
constexpr USHORT kManufacturerNameProducts[] = {0x0067, 0x0068, 0x0161};

// Every other vendor publishes; this vendor publishes only for the listed products.
bool PublishesManufacturer(USHORT vendorId, USHORT productId) {
  if (vendorId != kManufacturerNameVendor) return true;
  for (USHORT product : kManufacturerNameProducts) {
    if (product == productId) return true;
  }
  return false;
}

// STATUS_MORE_PROCESSING_REQUIRED keeps the IRP with its sender, which reads its status and frees
// it after the wait.
NTSTATUS SignalEventCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
  KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// Zeroed, with the header length set; callers free it with FreeTaggedPool.
PURB AllocateUrb(USHORT size) {
  auto* urb = static_cast<PURB>(AllocateZeroedPool(size, NonPagedPoolNx, kTagUsbDevUrb));
  if (urb != nullptr) urb->UrbHeader.Length = size;
  return urb;
}

// Device properties the driver writes; any other selector is refused.
enum class DeviceName { FriendlyName, Manufacturer, Description };

NTSTATUS SetDeviceNameProperty(PDEVICE_OBJECT physicalDevice, DeviceName which, PWSTR text, ULONG bytes) {
  const DEVPROPKEY* key = nullptr;
  switch (which) {
    case DeviceName::FriendlyName:
      key = &DEVPKEY_Device_FriendlyName;
      break;
    case DeviceName::Manufacturer:
      key = &DEVPKEY_Device_Manufacturer;
      break;
    case DeviceName::Description:
      key = &DEVPKEY_Device_DeviceDesc;
      break;
  }
  // Reached only for a value outside the enum.
  if (key == nullptr) return STATUS_INVALID_PARAMETER;
  return IoSetDevicePropertyData(physicalDevice, key, LOCALE_NEUTRAL, PLUGPLAY_PROPERTY_PERSISTENT, DEVPROP_TYPE_STRING,
                                 bytes, text);
}

// Freed by IdleWorkRoutine once the work item runs, or by the DPC when nothing is queued.
struct IdleWorkContext {
  CUSBDev* device;
  PIO_WORKITEM workItem;
};

struct PowerRequestContext {
  KEVENT done;
};

void SignalPowerRequest(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  KeSetEvent(&static_cast<PowerRequestContext*>(context)->done, IO_NO_INCREMENT, FALSE);
}

bool IsHighSurrogate(WCHAR c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(WCHAR c) { return c >= 0xDC00 && c <= 0xDFFF; }
constexpr WCHAR kReplacementCharacter = 0xFFFD;

// A published name is valid UTF-16: a surrogate without its other half becomes U+FFFD, and the
// cut to the name's length never splits a pair. Text holds Characters units and a terminator.
size_t MakePublishableName(PWSTR text, size_t characters) {
  for (size_t i = 0; i < characters; ++i) {
    if (IsHighSurrogate(text[i]) && i + 1 < characters && IsLowSurrogate(text[i + 1])) {
      ++i;
    } else if (IsHighSurrogate(text[i]) || IsLowSurrogate(text[i])) {
      text[i] = kReplacementCharacter;
    }
  }
  if (characters > kMaxNameCharacters) {
    characters = kMaxNameCharacters;
    if (IsHighSurrogate(text[characters - 1])) --characters;
  }
  text[characters] = 0;
  return characters;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Creation and identity

void CUSBDev::SetHalCreator(PFN_CREATE_HAL creator, const char* className) {
  // Not guarded by any lock.
  g_halCreator = creator;
  g_halClassName = className;
}

// Built with no outer unknown; the reference added here belongs to the caller.
NTSTATUS CUSBDev::Create(PUNKNOWN* unknown) {
  PAGED_CODE();
  if (unknown == nullptr) return STATUS_INVALID_PARAMETER;
  *unknown = nullptr;
  auto* device = new (NonPagedPoolNx, kTagUsbDevObject) CUSBDev(nullptr);
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *unknown = static_cast<AudioHalInterface*>(device);
  (*unknown)->AddRef();
  return STATUS_SUCCESS;
}

// Null when the adapter lacks UsbDeviceInterface. The reference QueryInterface added is released
// before the stored name is returned.
const char* AdapterHalClassName(PUNKNOWN adapter) {
  PVOID usb = nullptr;
  if (adapter == nullptr || !NT_SUCCESS(adapter->QueryInterface(IID_UsbDeviceInterface, &usb))) return nullptr;
  auto* device = static_cast<CUSBDev*>(static_cast<UsbDeviceInterface*>(usb));
  const char* name = device->GetHalClassName();
  device->Release();
  return name;
}

// The events, timer and DPC are set up here rather than in Init so that the destructor may
// always wait on them, also after an Init that failed early.
CUSBDev::CUSBDev(PUNKNOWN outerUnknown) : CAudioHal(outerUnknown) {
  InitializeListHead(&AsioClients);
  KeInitializeSpinLock(&AsioChannelLock);
  KeInitializeSpinLock(&HeldStopLock);
  KeInitializeSpinLock(&IdleLock);
  KeInitializeDpc(&IdleDpc, IdleDpcRoutine, this);
  KeInitializeTimerEx(&IdleTimer, NotificationTimer);
  KeInitializeEvent(&IdleIrpDone, NotificationEvent, TRUE);
  KeInitializeEvent(&IdleWorkDone, NotificationEvent, TRUE);
  KeInitializeEvent(&PowerUpDone, NotificationEvent, TRUE);
  RequestTimerResolution();
}

// Selective suspend stops before anything it may touch is freed. Listed objects, then the HAL,
// then the configuration go, and the bus interface reference is dropped last.
CUSBDev::~CUSBDev() {
  StopSelectiveSuspend();
  FreeAsioClients();
  PUNKNOWN object = nullptr;
  while (ObjectList != nullptr && ObjectList->RemoveHead(&object)) object->Release();
  DeleteObjectList(ObjectList);
  if (HalUnknown != nullptr) {
    HalUnknown->Release();
    HalUnknown = nullptr;
  }
  HalAudio = nullptr;
  HalPower = nullptr;
  HalUsb = nullptr;
  FreeConfiguration();
  FreeTaggedPool(AsioSlots);
  AsioSlots = nullptr;
  AsioSlotCount = 0;
  if (BusInterface.InterfaceDereference != nullptr) BusInterface.InterfaceDereference(BusInterface.BusContext);
  BusInterface = {};
  ReleaseTimerResolution();
}

// An unknown interface, or UsbHalInterface before a HAL exists, gives STATUS_INVALID_PARAMETER;
// each success adds a reference, and UsbHalInterface hands out the HAL's own pointer.
NTSTATUS CUSBDev::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  if (object == nullptr) return STATUS_INVALID_PARAMETER;
  *object = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_AudioHalInterface)) {
    *object = static_cast<AudioHalInterface*>(this);
  } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
    *object = static_cast<IAdapterPowerManagement*>(this);
  } else if (IsEqualGUID(iid, IID_UsbHalInterface) && HalUsb != nullptr) {
    *object = HalUsb;
  } else if (IsEqualGUID(iid, IID_UsbDeviceInterface)) {
    *object = static_cast<UsbDeviceInterface*>(this);
  } else if (IsEqualGUID(iid, IID_AsioDeviceInterface)) {
    *object = static_cast<AsioDeviceInterface*>(this);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Device start

NTSTATUS CUSBDev::Init(PRESOURCELIST resourceList, PDEVICE_OBJECT deviceObject, PDEVICE_OBJECT lowerDevice,
                       PDEVICE_OBJECT physicalDevice) {
  PAGED_CODE();
  // Set before any URB, since SubmitUrbSync refuses every request while it is 0.
  DevicePresent = 1;
  // Only a reader that cannot be created fails the start; whatever the import meets after is ignored.
  BOOLEAN iniReader = FALSE;
  ImportIniSettings(deviceObject, &iniReader);
  if (!iniReader) return STATUS_INSUFFICIENT_RESOURCES;
  ObjectList = NewObjectList(kTagUsbDev);
  if (ObjectList == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The base result is returned, but the suspend setting and counters are set up either way.
  const NTSTATUS status = CAudioHal::Init(resourceList, deviceObject, lowerDevice, physicalDevice);
  ULONG enabled = 0;
  if (!NT_SUCCESS(
          ReadDeviceHardwareValue(deviceObject, u"SelectiveSuspendEnabled", REG_DWORD, sizeof(enabled), &enabled))) {
    enabled = 0;
  }
  SelectiveSuspendEnabled = enabled != 0;
  IdleIrpRefs = 0;
  PendingIoCount = 0;
  // BusyCount starts at 1, the value DeviceIdle treats as idle; each synchronous URB and
  // WaitDeviceReady raise it while they run.
  BusyCount = 1;
  // The idle timer starts only after a successful base Init with both suspend flags set.
  if (NT_SUCCESS(status) && SelectiveSuspendEnabled && SelectiveSuspendAllowed) StartIdleTimer();
  return status;
}

NTSTATUS CUSBDev::ProbHW() {
  PAGED_CODE();
  // One stack location more than this device's stack, for the IRPs this object allocates.
  IrpStackSize = static_cast<CCHAR>(DeviceObject->StackSize + 1);
  // Each step needs the one before: the configuration needs the descriptors, the HAL needs the
  // control interface, and names and ASIO settings need HalAudio.
  NTSTATUS status = ReadDescriptors();
  if (NT_SUCCESS(status)) status = SelectConfiguration();
  if (NT_SUCCESS(status)) status = QueryBusInterface();
  if (NT_SUCCESS(status)) status = UsbCreateUSBHal();
  if (NT_SUCCESS(status)) status = HalAudio->Init(nullptr, DeviceObject, LowerDevice, PhysicalDevice);
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_USBDEV, "CUSBDev::ProbHW failed 0x%08X", status);
    return status;
  }
  // Name publishing cannot fail the probe; after the HAL starts, only ReadAsioSettings can.
  PublishDeviceNames();
  return ReadAsioSettings();
}

// length is in and out: the buffer size going in, the bytes received on success, 0 on failure.
NTSTATUS CUSBDev::ReadDescriptor(UCHAR type, UCHAR index, USHORT language, PVOID buffer, ULONG* length) {
  PURB urb = AllocateUrb(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, language, buffer,
                               nullptr, *length, nullptr);
  const NTSTATUS status = SubmitUrbSync(urb);
  *length = NT_SUCCESS(status) ? urb->UrbControlDescriptorRequest.TransferBufferLength : 0;
  FreeTaggedPool(urb);
  return status;
}

// Reads the device descriptor and the whole configuration descriptor. The copy that every later
// walk uses is zeroed and its wTotalLength lowered to the bytes actually received.
NTSTATUS CUSBDev::ReadDescriptors() {
  auto* device =
      static_cast<PUSB_DEVICE_DESCRIPTOR>(AllocateZeroedPool(kDeviceDescriptorBytes, NonPagedPoolNx, kTagUsbDev));
  if (device == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG length = kDeviceDescriptorBytes;
  NTSTATUS status = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, device, &length);
  if (NT_SUCCESS(status)) {
    VendorId = device->idVendor;
    ProductId = device->idProduct;
    ManufacturerIndex = device->iManufacturer;
    ProductIndex = device->iProduct;
  }
  FreeTaggedPool(device);
  if (!NT_SUCCESS(status)) return status;

  auto* header = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
      AllocateZeroedPool(sizeof(USB_CONFIGURATION_DESCRIPTOR), NonPagedPoolNx, kTagUsbDev));
  if (header == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  length = sizeof(USB_CONFIGURATION_DESCRIPTOR);
  status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, header, &length);
  // Read before the status check but used only after it.
  const USHORT total = header->wTotalLength;
  FreeTaggedPool(header);
  if (!NT_SUCCESS(status)) return status;
  // A short header or a total below the header size fails the probe; a 9-byte header announcing
  // 100 bytes goes on to read 100.
  if (length < sizeof(USB_CONFIGURATION_DESCRIPTOR) || total < sizeof(USB_CONFIGURATION_DESCRIPTOR)) {
    TraceError(TRACE_USBDEV, "CUSBDev::ReadDescriptors configuration header of %u bytes, wTotalLength %u", length,
               total);
    return STATUS_UNSUCCESSFUL;
  }

  ConfigDescriptor = static_cast<PUCHAR>(AllocateZeroedPool(total, NonPagedPoolNx, kTagUsbDev));
  if (ConfigDescriptor == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  length = total;
  status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, ConfigDescriptor, &length);
  if (NT_SUCCESS(status) && length < sizeof(USB_CONFIGURATION_DESCRIPTOR)) status = STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(status)) {
    FreeTaggedPool(ConfigDescriptor);
    ConfigDescriptor = nullptr;
    return status;
  }
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ConfigDescriptor);
  // If the device sends 80 of 100 announced bytes, wTotalLength becomes 80 so descriptor walks
  // never enter the zeroed tail.
  configuration->wTotalLength = static_cast<USHORT>(length < total ? length : total);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::SelectConfiguration() {
  if (ConfigDescriptor == nullptr) return STATUS_UNSUCCESSFUL;
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ConfigDescriptor);
  // The extra zeroed entry terminates the list for USBD_CreateConfigurationRequestEx.
  const ULONG wanted = configuration->bNumInterfaces;
  auto* list = static_cast<PUSBD_INTERFACE_LIST_ENTRY>(
      AllocateZeroedPool((wanted + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), NonPagedPoolNx, kTagUsbDev));
  if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  ULONG found = 0;
  // Interface numbers 0 to 255 are tried, alternate setting 0 each, until bNumInterfaces are
  // found.
  for (LONG number = 0; number <= 255 && found < wanted; ++number) {
    PUSB_INTERFACE_DESCRIPTOR descriptor =
        USBD_ParseConfigurationDescriptorEx(configuration, configuration, number, 0, -1, -1, -1);
    if (descriptor != nullptr) list[found++].InterfaceDescriptor = descriptor;
  }
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  PURB urb = USBD_CreateConfigurationRequestEx(configuration, list);
  // Only the first interface's pipes get explicit defaults before the request goes down.
  if (urb != nullptr && found > 0) {
    PUSBD_INTERFACE_INFORMATION first = list[0].Interface;
    for (ULONG pipe = 0; pipe < first->NumberOfPipes; ++pipe) {
      first->Pipes[pipe].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
      first->Pipes[pipe].PipeFlags = 0;
      first->Pipes[pipe].PipeHandle = nullptr;
    }
  }
  if (urb != nullptr) status = SubmitUrbSync(urb);
  // Each interface's information lives inside the URB, so it is copied out before the URB is
  // freed.
  if (NT_SUCCESS(status) && found > 0) {
    InterfaceInfos = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        AllocateZeroedPool(found * sizeof(PUSBD_INTERFACE_INFORMATION), NonPagedPoolNx, kTagUsbDev));
    if (InterfaceInfos == nullptr) status = STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; NT_SUCCESS(status) && i < found; ++i) {
      const USHORT size = list[i].Interface->Length;
      InterfaceInfos[i] =
          static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroedPool(size, NonPagedPoolNx, kTagUsbDev));
      if (InterfaceInfos[i] == nullptr) {
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      RtlCopyMemory(InterfaceInfos[i], list[i].Interface, size);
      // InterfaceCount grows with each copy, so FreeConfiguration frees exactly what was
      // allocated.
      InterfaceCount = i + 1;
    }
  }
  // A null URB left status at STATUS_INSUFFICIENT_RESOURCES, so the handle is read only from a URB
  // that exists.
  if (NT_SUCCESS(status)) ConfigHandle = urb->UrbSelectConfiguration.ConfigurationHandle;
  FreeTaggedPool(urb);
  FreeTaggedPool(list);
  if (!NT_SUCCESS(status))
    TraceError(TRACE_USBDEV, "CUSBDev::SelectConfiguration select configuration failed 0x%08X", status);
  return status;
}

// Asks the lower stack for the version 1 USBDI bus interface, which fills BusInterface; the
// destructor drops the reference it holds.
NTSTATUS CUSBDev::QueryBusInterface() {
  HighSpeed = 0;
  PIRP irp = AllocateIrp();
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  // A PnP IRP starts as STATUS_NOT_SUPPORTED, so a driver that ignores the query leaves that
  // status.
  irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_PNP;
  next->MinorFunction = IRP_MN_QUERY_INTERFACE;
  next->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
  next->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  next->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
  next->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(&BusInterface);
  next->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
  IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
  NTSTATUS status = SubmitIrp(irp);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
  status = irp->IoStatus.Status;
  IoFreeIrp(irp);
  // A success without a bus context counts as no interface.
  if (!NT_SUCCESS(status) || BusInterface.BusContext == nullptr) {
    TraceError(TRACE_USBDEV, "CUSBDev::QueryBusInterface no USB bus interface 0x%08X", status);
    return STATUS_UNSUCCESSFUL;
  }
  // HighSpeed stays 0 when the interface has no IsDeviceHighSpeed routine.
  HighSpeed = BusInterface.IsDeviceHighSpeed != nullptr && BusInterface.IsDeviceHighSpeed(BusInterface.BusContext);
  return STATUS_SUCCESS;
}

// The product string names the device, the manufacturer string its maker. A string is used only
// when the device really sent that much of it; failures leave the properties unset.
void CUSBDev::PublishDeviceNames() {
  struct NameSource {
    UCHAR index;
    DeviceName property;
    ULONG tag;
  };
  // A refused manufacturer gets index 0 and is skipped like a device without that string.
  const NameSource sources[] = {
      {ProductIndex, DeviceName::FriendlyName, kTagUsbDev},
      {PublishesManufacturer(VendorId, ProductId) ? ManufacturerIndex : UCHAR{0}, DeviceName::Manufacturer, kTagString},
  };
  for (const auto& source : sources) {
    if (source.index == 0) continue;
    auto* buffer = static_cast<PUCHAR>(AllocateZeroedPool(kStringBufferBytes, NonPagedPoolNx, source.tag));
    if (buffer == nullptr) continue;
    ULONG received = kStringRequestBytes;
    const NTSTATUS status =
        ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, source.index, kLanguageUsEnglish, buffer, &received);
    const UCHAR bLength = buffer[0];
    // The reply must be a string descriptor no longer than what arrived, so a short transfer
    // publishes nothing.
    if (NT_SUCCESS(status) && bLength >= 2 && buffer[1] == USB_STRING_DESCRIPTOR_TYPE && bLength <= received) {
      auto* text = reinterpret_cast<PWSTR>(buffer + 2);
      // For bLength 12: (12 - 2) / 2 gives 5 characters, terminated at byte 12.
      size_t characters = (bLength - 2) / sizeof(WCHAR);
      text[characters] = 0;
      while (characters > 0 && text[characters - 1] == u' ') text[--characters] = 0;
      characters = MakePublishableName(text, characters);
      // The byte count includes the terminator.
      SetDeviceNameProperty(PhysicalDevice, source.property, text,
                            static_cast<ULONG>((characters + 1) * sizeof(WCHAR)));
    }
    FreeTaggedPool(buffer);
  }
}

// Stored values are checked like caller input: one outside what the interface accepts reads
// as its default.
NTSTATUS CUSBDev::ReadAsioSettings() {
  const ULONG engines = HalAudio->GetStreamEngineCount();
  if (engines > 0) {
    AsioSlots = static_cast<AsioStreamSlot*>(
        AllocateZeroedPool(static_cast<SIZE_T>(engines) * sizeof(AsioStreamSlot), NonPagedPoolNx, kTagUsbDev));
    if (AsioSlots == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    AsioSlotCount = engines;
  }
  ULONG sampleType = kDefaultAsioSampleType;
  AccessSettingsValue(DeviceObject, kSettingsRead, &sampleType, sizeof(ULONG), u"ASIOMLDataBitDepth");
  AsioSampleTypeInEffect = AsioChosenSampleType =
      FindAsioSampleType(sampleType) != nullptr ? sampleType : kDefaultAsioSampleType;
  ULONG latencyIndex = kAsioDefaultLatencyIndex;
  AccessSettingsValue(DeviceObject, kSettingsRead, &latencyIndex, sizeof(ULONG), u"ASIOMLDataLatency");
  AsioLatencyIndex = latencyIndex < kAsioLatencyCount ? latencyIndex : kAsioDefaultLatencyIndex;
  ULONG rate = kAsioDefaultSampleRate;
  AccessSettingsValue(DeviceObject, kSettingsRead, &rate, sizeof(ULONG), u"ASIOMLSampleRate");
  // Rates below 1000 or above MAXLONG fall back to the default.
  AsioSampleRate = rate >= 1000 && rate <= MAXLONG ? rate : kAsioDefaultSampleRate;
  // Every pass reads the same value, so when it is stored no engine changes anything. When it is
  // absent, the first engine IsAsioStream accepts sets the device's table default, writes it back
  // unless it is the default, and ends the loop.
  for (ULONG i = 0; i < engines; ++i) {
    if (!IsAsioStream(i)) continue;
    ULONG stored = 0;
    if (NT_SUCCESS(AccessSettingsValue(DeviceObject, kSettingsRead, &stored, sizeof(stored), u"ASIOMLDataBitDepth"))) {
      continue;
    }
    ULONG deviceType = DefaultAsioSampleType(VendorId, ProductId);
    AsioSampleTypeInEffect = AsioChosenSampleType = deviceType;
    if (deviceType != kDefaultAsioSampleType) {
      AccessSettingsValue(DeviceObject, kSettingsWrite, &deviceType, sizeof(deviceType), u"ASIOMLDataBitDepth");
    }
    break;
  }
  return STATUS_SUCCESS;
}

// Leaves every field null or zero, so a second call finds nothing to free.
void CUSBDev::FreeConfiguration() {
  for (ULONG i = 0; InterfaceInfos != nullptr && i < InterfaceCount; ++i) FreeTaggedPool(InterfaceInfos[i]);
  FreeTaggedPool(InterfaceInfos);
  InterfaceInfos = nullptr;
  InterfaceCount = 0;
  FreeTaggedPool(ConfigDescriptor);
  ConfigDescriptor = nullptr;
  ConfigHandle = nullptr;
}

// ---------------------------------------------------------------------------------------------
// HAL selection and aggregation

NTSTATUS CUSBDev::UsbCreateUSBHal() {
  PAGED_CODE();
  auto* configuration = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ConfigDescriptor);
  // The first interface of class 1, subclass 1 is taken as the audio control interface.
  PUSB_INTERFACE_DESCRIPTOR control =
      USBD_ParseConfigurationDescriptorEx(configuration, configuration, -1, -1, 1, 1, -1);
  if (control == nullptr) {
    TraceError(TRACE_USBDEV, "CUSBDev::UsbCreateUSBHal no audio control interface");
    return STATUS_UNSUCCESSFUL;
  }
  ControlInterfaceNumber = control->bInterfaceNumber;
  if (g_halCreator == nullptr) {
    TraceError(TRACE_USBDEV, "CUSBDev::UsbCreateUSBHal no HAL for %04X:%04X", VendorId, ProductId);
    return STATUS_UNSUCCESSFUL;
  }
  NTSTATUS status = g_halCreator(&HalUnknown, static_cast<AudioHalInterface*>(this), VendorId, ProductId);
  // The class name is taken even when creation fails.
  if (g_halClassName != nullptr) HalClassName = g_halClassName;
  if (!NT_SUCCESS(status)) {
    HalUnknown = nullptr;
    return status;
  }
  // Each answer of the aggregated HAL counts on this object; keep them uncounted.
  status = HalUnknown->QueryInterface(IID_AudioHalInterface, reinterpret_cast<PVOID*>(&HalAudio));
  if (!NT_SUCCESS(status)) return status;
  // Drops the reference the aggregated answer added to this object; HalUnknown alone keeps the HAL
  // alive.
  Release();
  if (NT_SUCCESS(HalUnknown->QueryInterface(IID_UsbHalInterface, reinterpret_cast<PVOID*>(&HalUsb)))) {
    Release();
  } else {
    HalUsb = nullptr;
  }
  // Without the power interface the probe fails, though HalAudio stays set.
  status = HalUnknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&HalPower));
  if (!NT_SUCCESS(status)) {
    HalPower = nullptr;
    return status;
  }
  Release();
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// AudioHalInterface: the chip HAL's answers

// The engine's ASIO flag holds only where an ASIO session has an output to play on, so the
// adapter enables the interface and the ASIO operations find their streams alike.
NTSTATUS CUSBDev::GetDeviceInfo(ULONG engineIndex, HalDeviceInfo* info) {
  if (HalAudio == nullptr) return STATUS_UNSUCCESSFUL;
  const NTSTATUS status = HalAudio->GetDeviceInfo(engineIndex, info);
  // An engine flagged for the ASIO interface loses the flag while AsioHasOutput is false.
  if (NT_SUCCESS(status) && (info->Flags & kHalFlagAsioInterface) != 0 && !AsioHasOutput()) {
    info->Flags &= ~kHalFlagAsioInterface;
  }
  return status;
}

NTSTATUS CUSBDev::GetComponentId(KSCOMPONENTID* componentId) {
  if (componentId == nullptr) return STATUS_INVALID_PARAMETER;
  RtlZeroMemory(componentId, sizeof(*componentId));
  INIT_USBAUDIO_MID(&componentId->Manufacturer, VendorId);
  INIT_USBAUDIO_PID(&componentId->Product, ProductId);
  componentId->Component = KSCOMPONENTID_USBAUDIO;
  return STATUS_SUCCESS;
}

// Without a HAL these forwards report zero, null or failure.
ULONG CUSBDev::GetStreamEngineCount() { return HalAudio != nullptr ? HalAudio->GetStreamEngineCount() : 0; }

NTSTATUS CUSBDev::GetStreamEngine(ULONG index, StreamEngineBaseInterface** engine) {
  if (HalAudio != nullptr) return HalAudio->GetStreamEngine(index, engine);
  if (engine != nullptr) *engine = nullptr;
  return STATUS_UNSUCCESSFUL;
}

ULONG CUSBDev::GetUnitCount() { return HalAudio != nullptr ? HalAudio->GetUnitCount() : 0; }

NTSTATUS CUSBDev::GetUnit(ULONG index, UnitInterface** unit) {
  if (HalAudio != nullptr) return HalAudio->GetUnit(index, unit);
  if (unit != nullptr) *unit = nullptr;
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBDev::Start() {
  PAGED_CODE();
  TraceInfo(TRACE_USBDEV, "CUSBDev::Start");
  return HalAudio != nullptr ? HalAudio->Start() : STATUS_UNSUCCESSFUL;
}

// A stop, removal or surprise removal: no stream moves data afterwards, and a held ASIO stop
// request will never see D0 again.
NTSTATUS CUSBDev::Stop() {
  PAGED_CODE();
  // The held request completes first, selective suspend stops next, the streams end, and the HAL
  // stops last.
  CompleteHeldStopRequest(STATUS_DELETE_PENDING);
  StopSelectiveSuspend();
  EndStreams();
  return HalAudio != nullptr ? HalAudio->Stop() : STATUS_SUCCESS;
}

// Every engine's transfers end first, so no client starts one again meanwhile; the ASIO owner's
// session then stops as its own Stop request would stop it.
void CUSBDev::EndStreams() {
  PAGED_CODE();
  const ULONG engines = GetStreamEngineCount();
  for (ULONG i = 0; i < engines; ++i) {
    StreamEngineInterface* stream = QueryAsioEngine(i);
    if (stream == nullptr) continue;
    // Ends that engine's transfers, then drops the reference QueryAsioEngine added.
    stream->EndStreaming();
    stream->Release();
  }
  KernelMutexGuard guard(AsioLock);
  // AsioLock is held across StopOwnerStreams, so the owner cannot change meanwhile.
  if (AsioOwner != nullptr && AsioOwner->BufferSwitchEvent != nullptr) StopOwnerStreams(AsioOwner);
}

NTSTATUS CUSBDev::RegisterHalCallback(PCALLBACK_FUNCTION function, PVOID context, PVOID* registration) {
  return HalAudio != nullptr ? HalAudio->RegisterHalCallback(function, context, registration) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBDev::UnregisterHalCallback(PVOID registration) {
  return HalAudio != nullptr ? HalAudio->UnregisterHalCallback(registration) : STATUS_UNSUCCESSFUL;
}

NTSTATUS CUSBDev::SetFeatureSwitch(ULONG value) {
  return HalAudio != nullptr ? HalAudio->SetFeatureSwitch(value) : STATUS_NOT_IMPLEMENTED;
}

// With no HAL the switch reads as 1.
ULONG CUSBDev::GetFeatureSwitch() { return HalAudio != nullptr ? HalAudio->GetFeatureSwitch() : 1; }

// The engines come from the HAL, so nothing is set up here.
NTSTATUS CUSBDev::InitStreamEngines() { return STATUS_SUCCESS; }

NTSTATUS CUSBDev::InitDefaultJackDescriptions() { return STATUS_NOT_IMPLEMENTED; }

// ---------------------------------------------------------------------------------------------
// UsbDeviceInterface

PUSB_CONFIGURATION_DESCRIPTOR CUSBDev::GetConfigurationDescriptor() {
  return reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(ConfigDescriptor);
}

USBD_CONFIGURATION_HANDLE CUSBDev::GetConfigurationHandle() { return ConfigHandle; }

UCHAR CUSBDev::GetControlInterfaceNumber() { return ControlInterfaceNumber; }

NTSTATUS CUSBDev::SetDevicePresent(UCHAR present) {
  DevicePresent = present;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::SubmitIrp(PIRP irp) { return IofCallDriver(LowerDevice, irp); }

// Sends one URB and waits up to 500 ms. On timeout the IRP is cancelled and the wait goes on until
// the completion routine runs, so the IRP is freed only once back. BusyCount is raised throughout,
// which keeps DeviceIdle false.
NTSTATUS CUSBDev::SubmitUrbSync(PURB urb) {
  PAGED_CODE();
  // An absent device fails every URB without touching the bus.
  if (DevicePresent == 0) return STATUS_UNSUCCESSFUL;
  PIRP irp = IoAllocateIrp(IrpStackSize, FALSE);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = urb;
  IoSetCompletionRoutine(irp, SignalEventCompletion, &done, TRUE, TRUE, TRUE);
  InterlockedIncrement(&BusyCount);
  NTSTATUS status = IofCallDriver(LowerDevice, irp);
  if (status == STATUS_PENDING) {
    LARGE_INTEGER timeout;
    timeout.QuadPart = kSyncUrbTimeout;
    if (KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
      TraceError(TRACE_USBDEV, "CUSBDev::SubmitUrbSync URB function 0x%04X timed out", urb->UrbHeader.Function);
      IoCancelIrp(irp);
      KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    }
  }
  status = irp->IoStatus.Status;
  // A not-connected answer marks the device absent, so later URBs fail at once.
  if (status == STATUS_DEVICE_NOT_CONNECTED) DevicePresent = 0;
  IoFreeIrp(irp);
  InterlockedDecrement(&BusyCount);
  return status;
}

NTSTATUS CUSBDev::GetCurrentFrameNumber(PULONG frameNumber) {
  if (frameNumber == nullptr) return STATUS_INVALID_PARAMETER;
  ULONG frame = 0;
  // Failures report frame 0 with success.
  if (BusInterface.QueryBusTime == nullptr || !NT_SUCCESS(BusInterface.QueryBusTime(BusInterface.BusContext, &frame))) {
    frame = 0;
  }
  *frameNumber = frame;
  return STATUS_SUCCESS;
}

PIRP CUSBDev::AllocateIrp() { return IoAllocateIrp(IrpStackSize, FALSE); }

NTSTATUS CUSBDev::FreeIrp(PIRP irp) {
  IoFreeIrp(irp);
  return STATUS_SUCCESS;
}

BOOLEAN CUSBDev::IsHighSpeed() { return HighSpeed; }

PDEVICE_OBJECT CUSBDev::GetLowerDevice() { return LowerDevice; }

LONG CUSBDev::AddPendingIo() { return InterlockedIncrement(&PendingIoCount); }

LONG CUSBDev::ReleasePendingIo() { return InterlockedDecrement(&PendingIoCount); }

// sent tells whether the IRP reached the lower driver, even when it then failed. The I/O manager
// completes and frees this IRP, and only its status is read back.
NTSTATUS CUSBDev::SendInternalRequest(ULONG ioControlCode, PVOID argument1, BOOLEAN* sent) {
  PAGED_CODE();
  if (sent != nullptr) *sent = FALSE;
  KEVENT done;
  KeInitializeEvent(&done, NotificationEvent, FALSE);
  IO_STATUS_BLOCK ioStatus = {};
  PIRP irp = IoBuildDeviceIoControlRequest(ioControlCode, LowerDevice, nullptr, 0, nullptr, 0, TRUE, &done, &ioStatus);
  if (irp == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  IoGetNextIrpStackLocation(irp)->Parameters.Others.Argument1 = argument1;
  if (sent != nullptr) *sent = TRUE;
  NTSTATUS status = IofCallDriver(LowerDevice, irp);
  if (status == STATUS_PENDING) {
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    // Without a pending return, the call's own status is the result.
    status = ioStatus.Status;
  }
  return status;
}

// TRUE when the device is, or is now found, absent; PortLock keeps checks one at a time. On
// STATUS_NO_SUCH_DEVICE it retries after 100 ms. A failed retry cycles the port, a connected port
// is reset, and otherwise the device is absent. Any other failure marks it absent.
BOOLEAN CUSBDev::ResetPortIfNeeded() {
  PAGED_CODE();
  if (DevicePresent == 0) return TRUE;
  KernelMutexGuard guard(PortLock);
  ULONG port = 0;
  NTSTATUS status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
  if (NT_SUCCESS(status)) {
    if ((port & USBD_PORT_CONNECTED) == 0) DevicePresent = 0;
  } else if (status == STATUS_NO_SUCH_DEVICE) {
    LARGE_INTEGER delay;
    delay.QuadPart = kPortRetryDelay;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    port = 0;
    status = SendInternalRequest(IOCTL_INTERNAL_USB_GET_PORT_STATUS, &port);
    if (!NT_SUCCESS(status)) {
      CyclePort();
    } else if ((port & USBD_PORT_CONNECTED) != 0) {
      BOOLEAN resetSent = FALSE;
      SendInternalRequest(IOCTL_INTERNAL_USB_RESET_PORT, nullptr, &resetSent);
      // A reset the bus was handed reinitialises the device whatever it answers: the HAL goes
      // through D3 and back so its state is restored.
      if (resetSent && HalPower != nullptr) {
        POWER_STATE state;
        state.DeviceState = PowerDeviceD3;
        HalPower->PowerChangeState(state);
        state.DeviceState = PowerDeviceD0;
        HalPower->PowerChangeState(state);
      } else if (!resetSent) {
        DevicePresent = 0;
      }
    } else {
      DevicePresent = 0;
    }
  } else {
    DevicePresent = 0;
  }
  return DevicePresent == 0;
}

BOOLEAN CUSBDev::CyclePort() {
  PAGED_CODE();
  // Only the first call cycles the port; later calls just report DevicePresent.
  if (InterlockedExchange(&PortCycled, 1) == 0) {
    SendInternalRequest(IOCTL_INTERNAL_USB_CYCLE_PORT, nullptr);
    DevicePresent = 0;
  }
  return DevicePresent == 0;
}

NTSTATUS CUSBDev::VendorRequest(UCHAR request, USHORT value, USHORT index, BOOLEAN read, PVOID buffer, PULONG length) {
  PAGED_CODE();
  return UsbVendorOtherRequest(this, request, value, index, read, buffer, length);
}

NTSTATUS CUSBDev::ReadData(PVOID buffer, PULONG length, UCHAR request, USHORT value) {
  return VendorRequest(request, value, 0, TRUE, buffer, length);
}

NTSTATUS CUSBDev::WriteData(PVOID buffer, PULONG length, UCHAR request, USHORT value, USHORT index) {
  const NTSTATUS status = VendorRequest(request, value, index, FALSE, buffer, length);
  TraceInfo(TRACE_USBDEV, "CUSBDev::WriteData request 0x%02X value 0x%04X index 0x%04X: 0x%08X", request, value, index,
            status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Readiness, selective suspend and power

bool CUSBDev::DeviceIdle() const { return BusyCount == 1 && PendingIoCount == 0 && SuspendStopping == 0; }

// Periodic timer: first after 5 s, then every 5 s, each firing queueing IdleDpc.
void CUSBDev::StartIdleTimer() {
  LARGE_INTEGER due;
  due.QuadPart = kIdleFirstDue;
  IdleTimerArmed = TRUE;
  KeSetTimerEx(&IdleTimer, due, kIdlePeriodMs, &IdleDpc);
}

// Runs at DISPATCH_LEVEL, so it only queues a work item when the device looks idle. IdleWorkDone
// is cleared first and set again on the path that queues nothing, so StopSelectiveSuspend waits
// only for work really queued.
void CUSBDev::IdleDpcRoutine(PKDPC, PVOID context, PVOID, PVOID) {
  auto* self = static_cast<CUSBDev*>(context);
  auto* work = static_cast<IdleWorkContext*>(AllocateZeroedPool(sizeof(IdleWorkContext), NonPagedPoolNx, kTagUsbDev));
  if (work == nullptr) return;
  KeClearEvent(&self->IdleWorkDone);
  work->device = self;
  if (self->DeviceIdle()) work->workItem = IoAllocateWorkItem(self->DeviceObject);
  if (work->workItem == nullptr) {
    FreeTaggedPool(work);
    KeSetEvent(&self->IdleWorkDone, IO_NO_INCREMENT, FALSE);
    return;
  }
  IoQueueWorkItem(work->workItem, IdleWorkRoutine, DelayedWorkQueue, work);
}

// Idleness is checked again at passive level; the item and context are freed before IdleWorkDone
// is set.
void CUSBDev::IdleWorkRoutine(PDEVICE_OBJECT, PVOID context) {
  auto* work = static_cast<IdleWorkContext*>(context);
  CUSBDev* self = work->device;
  if (self->DeviceIdle()) self->SendIdleRequest();
  PIO_WORKITEM item = work->workItem;
  FreeTaggedPool(work);
  IoFreeWorkItem(item);
  KeSetEvent(&self->IdleWorkDone, IO_NO_INCREMENT, FALSE);
}

// At most one idle IRP exists, guarded by IdleOutstanding. IdleIrpRefs starts at 2. If the
// completion routine takes IdleIrp first, it frees the IRP itself. If CancelIdleRequest took it,
// both drop IdleIrpRefs, and whichever reaches 0 frees the IRP.
NTSTATUS CUSBDev::SendIdleRequest() {
  PAGED_CODE();
  if (PowerState != PowerDeviceD0) return STATUS_POWER_STATE_INVALID;
  KIRQL irql;
  KeAcquireSpinLock(&IdleLock, &irql);
  if (InterlockedExchange(&IdleOutstanding, 1) == 1) {
    KeReleaseSpinLock(&IdleLock, irql);
    return STATUS_DEVICE_BUSY;
  }
  // Cleared while a request exists; every exit path sets it again.
  KeClearEvent(&IdleIrpDone);
  auto* info = static_cast<PUSB_IDLE_CALLBACK_INFO>(
      AllocateZeroedPool(sizeof(USB_IDLE_CALLBACK_INFO), NonPagedPoolNx, kTagTemp));
  PIRP irp = info != nullptr ? IoAllocateIrp(static_cast<CCHAR>(LowerDevice->StackSize + 1), FALSE) : nullptr;
  if (irp == nullptr) {
    FreeTaggedPool(info);
    KeSetEvent(&IdleIrpDone, IO_NO_INCREMENT, FALSE);
    InterlockedExchange(&IdleOutstanding, 0);
    KeReleaseSpinLock(&IdleLock, irql);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  info->IdleCallback = IdleCallback;
  info->IdleContext = this;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION;
  next->Parameters.DeviceIoControl.Type3InputBuffer = info;
  next->Parameters.DeviceIoControl.InputBufferLength = sizeof(USB_IDLE_CALLBACK_INFO);
  IoSetCompletionRoutine(irp, IdleRequestCompletion, this, TRUE, TRUE, TRUE);
  IdleCallbackInfo = info;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&IdleIrp), irp);
  IdleIrpRefs = 2;
  KeReleaseSpinLock(&IdleLock, irql);

  // Idle and D0 are checked again outside the lock. The timer stops while the request is below,
  // and IdleRequestCompletion re-arms it.
  if (DeviceIdle() && PowerState == PowerDeviceD0) {
    if (SelectiveSuspendEnabled) KeCancelTimer(&IdleTimer);
    return IofCallDriver(LowerDevice, irp);
  }
  // The request never went down, so everything set above is undone under the lock.
  KeAcquireSpinLock(&IdleLock, &irql);
  IdleCallbackInfo = nullptr;
  InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&IdleIrp), nullptr);
  KeSetEvent(&IdleIrpDone, IO_NO_INCREMENT, FALSE);
  InterlockedExchange(&IdleOutstanding, 0);
  KeReleaseSpinLock(&IdleLock, irql);
  FreeTaggedPool(info);
  IoFreeIrp(irp);
  return STATUS_UNSUCCESSFUL;
}

// The USB stack says the device may suspend: ask for D3 and wait until it is there.
void CUSBDev::IdleCallback(PVOID context) {
  auto* self = static_cast<CUSBDev*>(context);
  auto* request =
      static_cast<PowerRequestContext*>(AllocateZeroedPool(sizeof(PowerRequestContext), NonPagedPoolNx, kTagTemp));
  // Without memory the callback returns without asking for D3.
  if (request == nullptr) return;
  KeInitializeEvent(&request->done, NotificationEvent, FALSE);
  POWER_STATE state;
  state.DeviceState = PowerDeviceD3;
  const NTSTATUS status =
      PoRequestPowerIrp(self->PhysicalDevice, IRP_MN_SET_POWER, state, SignalPowerRequest, request, nullptr);
  if (status == STATUS_PENDING) KeWaitForSingleObject(&request->done, Executive, KernelMode, FALSE, nullptr);
  FreeTaggedPool(request);
}

void CUSBDev::PowerUpCompletion(PDEVICE_OBJECT, UCHAR, POWER_STATE, PVOID context, PIO_STATUS_BLOCK) {
  KeSetEvent(&static_cast<CUSBDev*>(context)->PowerUpDone, IO_NO_INCREMENT, FALSE);
}

// A failed request other than STATUS_NOT_SUPPORTED outside D0 asks for D0. PowerUpDone is set by
// PowerUpCompletion, or at once when the power request is not pending. The shared fields are then
// cleared under IdleLock, and the timer is re-armed unless teardown began.
NTSTATUS CUSBDev::IdleRequestCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context) {
  auto* self = static_cast<CUSBDev*>(context);
  const NTSTATUS result = irp->IoStatus.Status;
  if (!NT_SUCCESS(result) && result != STATUS_NOT_SUPPORTED && self->PowerState != PowerDeviceD0) {
    KeClearEvent(&self->PowerUpDone);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD0;
    if (PoRequestPowerIrp(self->PhysicalDevice, IRP_MN_SET_POWER, state, PowerUpCompletion, self, nullptr) !=
        STATUS_PENDING) {
      KeSetEvent(&self->PowerUpDone, IO_NO_INCREMENT, FALSE);
    }
  }
  KIRQL irql;
  KeAcquireSpinLock(&self->IdleLock, &irql);
  PUSB_IDLE_CALLBACK_INFO info = self->IdleCallbackInfo;
  self->IdleCallbackInfo = nullptr;
  auto* held =
      static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&self->IdleIrp), nullptr));
  InterlockedExchange(&self->IdleOutstanding, 0);
  KeReleaseSpinLock(&self->IdleLock, irql);
  FreeTaggedPool(info);
  const bool last = held != nullptr || InterlockedDecrement(&self->IdleIrpRefs) == 0;
  if (self->SuspendStopping == 0 && self->SelectiveSuspendEnabled && self->SelectiveSuspendAllowed) {
    self->StartIdleTimer();
  }
  if (last) {
    IoFreeIrp(irp);
    KeSetEvent(&self->IdleIrpDone, IO_NO_INCREMENT, FALSE);
  }
  // This driver owns the IRP, which may be freed above, so the I/O manager must not touch it
  // further.
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// With always false, a request is cancelled only while the device is busy.
void CUSBDev::CancelIdleRequest(bool always) {
  KIRQL irql;
  KeAcquireSpinLock(&IdleLock, &irql);
  PIRP irp = nullptr;
  if (always || BusyCount != 1 || PendingIoCount != 0) {
    irp = static_cast<PIRP>(InterlockedExchangePointer(reinterpret_cast<PVOID volatile*>(&IdleIrp), nullptr));
  }
  KeReleaseSpinLock(&IdleLock, irql);
  if (irp == nullptr) return;
  IoCancelIrp(irp);
  if (InterlockedDecrement(&IdleIrpRefs) == 0) {
    IoFreeIrp(irp);
    KeSetEvent(&IdleIrpDone, IO_NO_INCREMENT, FALSE);
  }
}

// Stops selective suspend for good: no timer, no DPC, no work item, no idle request is left.
void CUSBDev::StopSelectiveSuspend() {
  // SuspendStopping goes first, so nothing re-arms or sends. Then the timer, queued DPCs, pending
  // work and the IRP are drained in that order, each wait ending what could start the next. The
  // constructor made the events signalled, so the waits return at once when nothing is
  // outstanding.
  InterlockedExchange(&SuspendStopping, 1);
  KeCancelTimer(&IdleTimer);
  KeFlushQueuedDpcs();
  KeWaitForSingleObject(&IdleWorkDone, Executive, KernelMode, FALSE, nullptr);
  CancelIdleRequest(true);
  KeWaitForSingleObject(&IdleIrpDone, Executive, KernelMode, FALSE, nullptr);
}

// Raises BusyCount so no new idle request starts and cancels a pending one. It then waits up to
// 500 ms each for the idle IRP and a power-up; timeouts are ignored, and the result is always
// success.
NTSTATUS CUSBDev::WaitDeviceReady() {
  PAGED_CODE();
  InterlockedIncrement(&BusyCount);
  CancelIdleRequest(false);
  LARGE_INTEGER timeout;
  timeout.QuadPart = kReadyWaitTimeout;
  KeWaitForSingleObject(&IdleIrpDone, Executive, KernelMode, FALSE, &timeout);
  timeout.QuadPart = kReadyWaitTimeout;
  KeWaitForSingleObject(&PowerUpDone, Executive, KernelMode, FALSE, &timeout);
  InterlockedDecrement(&BusyCount);
  return STATUS_SUCCESS;
}

// 1 ms in 100 ns units; TimerResolutionHeld keeps each request paired with one release.
void CUSBDev::RequestTimerResolution() {
  if (TimerResolutionHeld) return;
  ExSetTimerResolution(kOneMillisecond, TRUE);
  TimerResolutionHeld = TRUE;
}

void CUSBDev::ReleaseTimerResolution() {
  if (!TimerResolutionHeld) return;
  ExSetTimerResolution(0, FALSE);
  TimerResolutionHeld = FALSE;
}

// Under AsioLock, entering D1 to D3 checks the port first, powers the HAL down only if the device
// is still present, and suspends ASIO. D0 powers the HAL up before ASIO resumes, and any other
// state is only recorded. Outside the lock, D0 also finishes a stop request held while the device
// was down.
void CUSBDev::PowerChangeState(POWER_STATE newState) {
  PAGED_CODE();
  const ULONG state = newState.DeviceState;
  // A repeat of the current state does nothing.
  if (state == PowerState) return;
  {
    KernelMutexGuard guard(AsioLock);
    if (state >= PowerDeviceD1 && state <= PowerDeviceD3) {
      if (!ResetPortIfNeeded() && HalPower != nullptr) HalPower->PowerChangeState(newState);
      SuspendAsio();
      ReleaseTimerResolution();
    } else if (state == PowerDeviceD0) {
      if (HalPower != nullptr) HalPower->PowerChangeState(newState);
      RequestTimerResolution();
      ResumeAsio();
    }
    PowerState = state;
  }
  if (state != PowerDeviceD0) return;
  PIRP held = TakeHeldStopRequest();
  if (held == nullptr) return;
  // The held IRP completes with the result of the stop it asked for.
  const NTSTATUS status = Stop(IoGetCurrentIrpStackLocation(held)->FileObject, held);
  held->IoStatus.Information = 0;
  PcCompleteIrp(DeviceObject, held, status);
}
