/*
 * DriverEntry sets the driver-wide reference strings and hands AddDevice to PortCls. AddDevice
 * fills the adapter extension and registers the two private device interfaces. StartDevice checks
 * the PortCls version, builds the USB adapter and its HAL, and registers power management. It then
 * installs the topology subdevice and every stream engine of the HAL as a WaveRT subdevice tied to
 * that topology, starts the HAL, enables the interfaces and publishes the HAL in the extension. A
 * start that fails hands whatever it registered to UndoStart, and g_miniports supplies the
 * miniport create functions that StartDevice uses.
 */
#include "adapter/Adapter.h"

#include <ntstrsafe.h>

#include "hal/SubdevicePrefix_tables.h"
#include "common/DriverTrace.h"
#include "common/PoolHelpers.h"
#include "interfaces/StreamEngineInterface.h"
#include "usb/USBDev.h"

// These three names are filled in DriverEntry before any device is added, and AddDevice and the
// create and close path read them.
UNICODE_STRING g_AsioReferenceString;
UNICODE_STRING g_EnumReferenceString;
UNICODE_STRING g_AsioFileName;

namespace {

// This is compared against IPortClsVersion::GetVersion. A lower version fails every start.
constexpr DWORD kMinimumPortClsVersion = 11;
// 102 bytes hold 51 wide characters, and printing is capped at 49, so every engine name fits with
// its terminator.
constexpr SIZE_T kNameBufferBytes = 102;
constexpr size_t kNameCharacters = 49;

// StartDevice reads these at every start, so a replacement made through SetMiniportCreateFunctions
// takes effect at the next start.
MiniportCreateFunctions g_miniports = {CreateMiniportTopology, CreateMiniportWaveRT};

// A WaveCyclic port is created only to reach its version interface. Both interfaces are released
// on every path, and any failure, including a missing interface, ends as STATUS_UNSUCCESSFUL.
NTSTATUS CheckPortClsVersion() {
  PPORT port = nullptr;
  NTSTATUS status = PcNewPort(&port, CLSID_PortWaveCyclic);
  if (!NT_SUCCESS(status)) return status;
  PPORTCLSVERSION version = nullptr;
  status = port->QueryInterface(IID_IPortClsVersion, reinterpret_cast<PVOID*>(&version));
  if (!NT_SUCCESS(status) || version == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    if (version->GetVersion() < kMinimumPortClsVersion) status = STATUS_UNSUCCESSFUL;
    version->Release();
  }
  port->Release();
  if (!NT_SUCCESS(status))
    TraceError(TRACE_ADAPTER, "CheckPortClsVersion PortCls version below %u", kMinimumPortClsVersion);
  return status;
}

// Names one stream engine "<prefix>In<nn>" or "<prefix>Out<nn>", numbered per terminal kind
// and direction for as long as the device object lives.
NTSTATUS NameStreamEngine(AdapterExtension* extension, StreamEngineBaseInterface* engine, PWSTR name) {
  // A nonzero engine type is named as capture ("In"), and zero as render ("Out").
  const bool capture = engine->GetType() != 0;
  ULONG index = engine->GetTerminalTypeIndex();
  // An index outside the prefix table falls back to 0, so neither the counters nor
  // kSubdevicePrefixes are read beyond kSubdevicePrefixCount.
  if (index >= kSubdevicePrefixCount) index = 0;
  UCHAR& counter = capture ? extension->CaptureNameCount[index] : extension->RenderNameCount[index];
  // The counters start at zero from AddDevice and are never reset by a start. For example, the
  // second capture engine with index 2 gets number 01, and after a restart it gets 02.
  const ULONG number = counter++;
  RtlStringCchPrintfW(name, kNameCharacters, capture ? u"%sIn%02d" : u"%sOut%02d", kSubdevicePrefixes[index], number);
  return engine->SetName(name);
}

// The engines are handled in index order: name, WaveRT create function, link to the topology port
// and miniport, then the miniport update. The first failure returns at once, leaving earlier
// engines registered for the caller's undo.
NTSTATUS InstallStreamEngines(PDEVICE_OBJECT deviceObject, PIRP irp, AudioHalInterface* hal, PUNKNOWN adapter,
                              PUNKNOWN topologyPort, PUNKNOWN topologyMiniport, PWSTR name, bool* asioWanted) {
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  const ULONG count = hal->GetStreamEngineCount();
  for (ULONG i = 0; i < count; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    NTSTATUS status = hal->GetStreamEngine(i, &engine);
    if (NT_SUCCESS(status)) status = NameStreamEngine(extension, engine, name);
    if (NT_SUCCESS(status)) status = engine->SetMiniportCreate(g_miniports.WaveRT, &CLSID_PortWaveRT);
    if (NT_SUCCESS(status)) status = engine->AttachMiniport(topologyPort, topologyMiniport);
    if (NT_SUCCESS(status)) status = engine->UpdateMiniport(deviceObject, irp, adapter);
    if (!NT_SUCCESS(status)) {
      TraceError(TRACE_ADAPTER, "InstallStreamEngines stream engine %u failed 0x%08X", i, status);
      return status;
    }
    HalDeviceInfo info = {};
    // A failed device-info query only means that engine does not ask for ASIO. Any single engine
    // with the flag is enough to request it.
    if (NT_SUCCESS(hal->GetDeviceInfo(i, &info)) && (info.Flags & kHalFlagAsioInterface) != 0) *asioWanted = true;
  }
  return STATUS_SUCCESS;
}

// The flag records whether the link string was allocated, so later cleanup frees it only in that
// case.
NTSTATUS RegisterInterface(PDEVICE_OBJECT physicalDevice, const GUID& interfaceClass, UNICODE_STRING& reference,
                           UNICODE_STRING& link, BOOLEAN& registered) {
  const NTSTATUS status = IoRegisterDeviceInterface(physicalDevice, &interfaceClass, &reference, &link);
  registered = NT_SUCCESS(status);
  return status;
}

}  // namespace

// The previous pair is returned so a test can put it back.
MiniportCreateFunctions SetMiniportCreateFunctions(MiniportCreateFunctions functions) {
  const MiniportCreateFunctions previous = g_miniports;
  g_miniports = functions;
  return previous;
}

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath) {
  WPP_INIT_TRACING(driverObject, registryPath);
  RtlInitUnicodeString(&g_AsioReferenceString, u"AbASIOPrivateInterface");
  RtlInitUnicodeString(&g_EnumReferenceString, u"AbEnumPrivateInterface");
  RtlInitUnicodeString(&g_AsioFileName, u"\\AbASIOPrivateInterface");
  // This check comes after the strings are set and before PortCls is initialised, and tracing is
  // cleaned up on this early return.
  if (!RtlIsNtDdiVersionAvailable(NTDDI_WINXP)) {
    TraceError(TRACE_ADAPTER, "DriverEntry OS version below 0x%08X", NTDDI_WINXP);
    WPP_CLEANUP(driverObject);
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_ADAPTER, "DriverEntry PcInitializeAdapterDriver failed 0x%08X", status);
    WPP_CLEANUP(driverObject);
    return status;
  }
  // These handlers are set after PcInitializeAdapterDriver, which installs its own, and they
  // replace them. Each handler forwards what it does not handle to PcDispatchIrp.
  driverObject->MajorFunction[IRP_MJ_PNP] = PnpHandler;
  driverObject->MajorFunction[IRP_MJ_CREATE] = CreateHandler;
  driverObject->MajorFunction[IRP_MJ_CLOSE] = CloseHandler;
  driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceControlHandler;
  return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject) {
  PAGED_CODE();
  // This returns the top of the stack with a reference. It is kept in the extension and dropped by
  // RemoveDevice or on the failure paths below.
  PDEVICE_OBJECT lowerDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
  NTSTATUS status =
      PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, kMaxSubdevices, kAdapterDeviceExtensionSize);
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_ADAPTER, "AddDevice PcAddAdapterDevice failed 0x%08X", status);
    ObDereferenceObject(lowerDevice);
    // No removal follows a failed add, so tracing stops here.
    WPP_CLEANUP(driverObject);
    return status;
  }
  // PcAddAdapterDevice attaches the new functional device above that top device, so its
  // AttachedDevice is the device just created.
  PDEVICE_OBJECT functionalDevice = lowerDevice->AttachedDevice;
  AdapterExtension* extension = GetAdapterExtension(functionalDevice);
  // Zeroing leaves Hal, TopologyPort, the name counters and every flag empty. StartDevice relies
  // on a null Hal for a first start.
  RtlZeroMemory(extension, sizeof(*extension));
  extension->FunctionalDevice = functionalDevice;
  extension->LowerDevice = lowerDevice;
  extension->PhysicalDevice = physicalDeviceObject;
  KeInitializeMutex(&extension->AdapterDeviceMutex, 0);
  KeInitializeSpinLock(&extension->HalLock);

  // A failed enum registration does not fail the add. Its flag is what later makes StartDevice
  // fail instead.
  RegisterInterface(physicalDeviceObject, kEnumInterfaceClass, g_EnumReferenceString, extension->EnumLink,
                    extension->EnumRegistered);
  status = RegisterInterface(physicalDeviceObject, kAsioInterfaceClass, g_AsioReferenceString, extension->AsioLink,
                             extension->AsioRegistered);
  // Only the ASIO registration failure unwinds here: the enum link is freed, the device detached
  // and deleted, and the lower reference dropped.
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_ADAPTER, "AddDevice ASIO interface registration failed 0x%08X", status);
    if (extension->EnumRegistered) RtlFreeUnicodeString(&extension->EnumLink);
    IoDetachDevice(lowerDevice);
    IoDeleteDevice(functionalDevice);
    ObDereferenceObject(lowerDevice);
    WPP_CLEANUP(driverObject);
  }
  return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList) {
  PAGED_CODE();
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  PUNKNOWN adapter = nullptr;
  AudioHalInterface* hal = nullptr;
  PUNKNOWN topologyPort = nullptr;
  PUNKNOWN topologyMiniport = nullptr;
  PWSTR name = nullptr;
  bool asioWanted = false;
  bool halStarted = false;

  // Windows starts a device again after a stop; a start that finds the last one not undone
  // undoes it rather than overwrite what it holds.
  if (extension->Hal != nullptr) ReleaseStartedDevice(deviceObject);
  // The checks and registrations run in a fixed order: version, adapter, HAL, HAL Init, then power
  // management on that HAL. Any failure jumps to Exit with whatever was built so far.
  NTSTATUS status = CheckPortClsVersion();
  if (!NT_SUCCESS(status)) goto Exit;
  status = CUSBDev::Create(&adapter);
  if (!NT_SUCCESS(status)) goto Exit;
  status = adapter->QueryInterface(IID_AudioHalInterface, reinterpret_cast<PVOID*>(&hal));
  if (!NT_SUCCESS(status)) goto Exit;
  status = hal->Init(resourceList, deviceObject, extension->LowerDevice, extension->PhysicalDevice);
  if (!NT_SUCCESS(status)) goto Exit;
  status = PcRegisterAdapterPowerManagement(hal, deviceObject);
  if (!NT_SUCCESS(status)) goto Exit;
  name = static_cast<PWSTR>(AllocateZeroedPool(kNameBufferBytes, PagedPool, kTagTemp));
  if (name == nullptr) {
    status = STATUS_INSUFFICIENT_RESOURCES;
    goto Exit;
  }
  // The topology subdevice must exist first because every stream engine is attached to its port
  // and miniport.
  status = InstallSubdevice(deviceObject, irp, CLSID_PortTopology, CLSID_PortTopology, g_miniports.Topology, adapter,
                            &topologyPort, &topologyMiniport);
  if (!NT_SUCCESS(status)) goto Exit;
  status = InstallStreamEngines(deviceObject, irp, hal, adapter, topologyPort, topologyMiniport, name, &asioWanted);
  if (!NT_SUCCESS(status)) goto Exit;
  // The HAL starts only after all subdevices are registered. halStarted tells the undo whether it
  // must be stopped.
  status = hal->Start();
  if (!NT_SUCCESS(status)) goto Exit;
  halStarted = true;
  // ASIO is enabled only when an engine asked for it and the interface was registered. A failure
  // here leaves AsioEnabled false without failing the start.
  if (asioWanted && extension->AsioRegistered && NT_SUCCESS(IoSetDeviceInterfaceState(&extension->AsioLink, TRUE))) {
    extension->AsioEnabled = TRUE;
  }
  // The enum interface is required: if it was never registered or cannot be enabled, the whole
  // start fails.
  status = extension->EnumRegistered ? IoSetDeviceInterfaceState(&extension->EnumLink, TRUE) : STATUS_UNSUCCESSFUL;
  if (NT_SUCCESS(status)) {
    extension->EnumEnabled = TRUE;
    // Ownership of the topology port moves to the extension. Nulling the local stops the Exit path
    // from releasing it.
    extension->TopologyPort = topologyPort;
    topologyPort = nullptr;
    // The extension keeps its own reference, because the local one is released at the end. The
    // replaced value is null, since any earlier HAL was taken out at the top of this function.
    hal->AddRef();
    ExchangeStartedHal(deviceObject, hal);
  }

Exit:
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_ADAPTER, "StartDevice failed 0x%08X", status);
    // What the start registered goes, or PortCls would keep calling the power interface of a
    // HAL that never started and the next start would find the names taken; a started HAL
    // runs threads and streams that nothing would stop once the extension holds no HAL.
    extension->TopologyPort = topologyPort;
    topologyPort = nullptr;
    UndoStart(deviceObject, hal, halStarted);
  }
  // These local references are dropped whether or not the start succeeded.
  if (hal != nullptr) hal->Release();
  if (adapter != nullptr) adapter->Release();
  if (topologyPort != nullptr) topologyPort->Release();
  FreeTaggedPool(name);
  return status;
}

// The HAL interface is queried only as a check that the adapter exposes it. It is released at
// Exit. After that the port is created, the miniport made and bound to it by Init, and the
// subdevice is registered under the name the miniport's SubdeviceInterface reports.
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, REFCLSID portClassId, REFCLSID miniportClassId,
                          PFN_CREATE_MINIPORT_TOPOLOGY miniportCreate, PUNKNOWN unknownAdapter,
                          PUNKNOWN* outPortUnknown, PUNKNOWN* outMiniport) {
  PAGED_CODE();
  AudioHalInterface* hal = nullptr;
  PPORT port = nullptr;
  PUNKNOWN miniport = nullptr;
  SubdeviceInterface* subdevice = nullptr;

  NTSTATUS status = unknownAdapter->QueryInterface(IID_AudioHalInterface, reinterpret_cast<PVOID*>(&hal));
  if (!NT_SUCCESS(status)) goto Exit;
  status = PcNewPort(&port, portClassId);
  if (!NT_SUCCESS(status)) goto Exit;
  if (miniportCreate == nullptr) {
    status = STATUS_INVALID_PARAMETER;
    goto Exit;
  }
  status = miniportCreate(&miniport, miniportClassId, nullptr, NonPagedPoolNx);
  if (!NT_SUCCESS(status)) goto Exit;
  status = port->Init(deviceObject, irp, miniport, unknownAdapter, nullptr);
  if (!NT_SUCCESS(status)) goto Exit;
  status = miniport->QueryInterface(IID_SubdeviceInterface, reinterpret_cast<PVOID*>(&subdevice));
  if (!NT_SUCCESS(status)) goto Exit;
  status = PcRegisterSubdevice(deviceObject, const_cast<PWSTR>(subdevice->GetSubdeviceName()), port);
  if (NT_SUCCESS(status) && outPortUnknown != nullptr) {
    // The caller receives the port's IUnknown with its own reference, which outlives the release
    // of the local port below.
    status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(outPortUnknown));
  }
  if (outMiniport != nullptr) *outMiniport = miniport;

Exit:
  // The objects are released in the reverse order of acquisition. Each is released only if it was
  // obtained.
  if (!NT_SUCCESS(status)) TraceError(TRACE_ADAPTER, "InstallSubdevice failed 0x%08X", status);
  if (subdevice != nullptr) subdevice->Release();
  if (miniport != nullptr) miniport->Release();
  if (port != nullptr) port->Release();
  if (hal != nullptr) hal->Release();
  return status;
}
