// Plug and Play requests PortCls leaves to the adapter: removal and surprise removal in their
// orders, the stop that undoes a start, a readiness wait before every request but start.
#include "adapter/Adapter.h"
#include "common/DriverTrace.h"
#include "interfaces/StreamEngineInterface.h"

namespace {

// The state change is requested only when the interface is enabled, but the flag is always
// cleared, so repeated calls are harmless.
void DisableInterface(UNICODE_STRING& link, BOOLEAN& enabled) {
  if (enabled) IoSetDeviceInterfaceState(&link, FALSE);
  enabled = FALSE;
}

// The link string is freed only when registration allocated it, and both flags end as FALSE.
void ReleaseInterface(UNICODE_STRING& link, BOOLEAN& enabled, BOOLEAN& registered) {
  DisableInterface(link, enabled);
  if (registered) RtlFreeUnicodeString(&link);
  registered = FALSE;
}

// The HAL stops (when it started) before every stream engine's wave subdevice goes; a failure
// is traced and skips the remaining engines.
void StopHalAndUnregisterMiniports(PDEVICE_OBJECT deviceObject, AudioHalInterface* hal, bool halStarted = true) {
  // The QueryInterface reference to the HAL is held while it stops and its engines are
  // unregistered, and released at the end.
  PUNKNOWN unknown = nullptr;
  hal->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(&unknown));
  if (halStarted) hal->Stop();
  // The loop ends at the first index GetStreamEngine rejects, so it needs no engine count.
  for (ULONG i = 0;; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    if (!NT_SUCCESS(hal->GetStreamEngine(i, &engine))) break;
    const NTSTATUS status = engine->UnregisterMiniport(deviceObject);
    if (!NT_SUCCESS(status)) {
      TraceError(TRACE_ADAPTER, "StopHalAndUnregisterMiniports UnregisterMiniport of engine %u failed 0x%08X", i,
                 status);
      break;
    }
  }
  if (unknown != nullptr) unknown->Release();
}

NTSTATUS RemoveDevice(PDEVICE_OBJECT deviceObject, PIRP irp) {
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  ReleaseInterface(extension->AsioLink, extension->AsioEnabled, extension->AsioRegistered);
  ReleaseInterface(extension->EnumLink, extension->EnumEnabled, extension->EnumRegistered);
  // PortCls deletes the device object and its extension once the request succeeds.
  AudioHalInterface* hal = extension->Hal;
  PUNKNOWN topologyPort = extension->TopologyPort;
  PDEVICE_OBJECT lowerDevice = extension->LowerDevice;
  PDRIVER_OBJECT driverObject = deviceObject->DriverObject;
  if (hal != nullptr) StopHalAndUnregisterMiniports(deviceObject, hal);
  const NTSTATUS status = PcDispatchIrp(deviceObject, irp);
  // The references are dropped only when PortCls accepted the removal. Tracing is cleaned up in
  // either case.
  if (NT_SUCCESS(status)) {
    if (lowerDevice != nullptr) ObDereferenceObject(lowerDevice);
    if (hal != nullptr) hal->Release();
    if (topologyPort != nullptr) topologyPort->Release();
  }
  WPP_CLEANUP(driverObject);
  return status;
}

// The started device is undone before the stop is passed to PortCls.
NTSTATUS StopDevice(PDEVICE_OBJECT deviceObject, PIRP irp) {
  ReleaseStartedDevice(deviceObject);
  return PcDispatchIrp(deviceObject, irp);
}

// The field is cleared before unregistering, so a second call finds null and does nothing. The
// port reference is released even when unregistering fails.
void UnregisterTopology(PDEVICE_OBJECT deviceObject, AdapterExtension* extension) {
  PUNKNOWN port = extension->TopologyPort;
  extension->TopologyPort = nullptr;
  if (port == nullptr) return;
  PVOID unregister = nullptr;
  NTSTATUS status = port->QueryInterface(IID_IUnregisterSubdevice, &unregister);
  if (NT_SUCCESS(status)) {
    status = static_cast<IUnregisterSubdevice*>(unregister)->UnregisterSubdevice(deviceObject, port);
    static_cast<IUnregisterSubdevice*>(unregister)->Release();
  }
  if (!NT_SUCCESS(status)) TraceError(TRACE_ADAPTER, "UnregisterTopology failed 0x%08X", status);
  port->Release();
}

// The HAL stays in the extension with its reference. The interfaces are only disabled here, and
// RemoveDevice later frees their links and releases the HAL.
NTSTATUS SurpriseRemoval(PDEVICE_OBJECT deviceObject, PIRP irp) {
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  if (extension->Hal != nullptr) StopHalAndUnregisterMiniports(deviceObject, extension->Hal);
  const NTSTATUS status = PcDispatchIrp(deviceObject, irp);
  DisableInterface(extension->AsioLink, extension->AsioEnabled);
  DisableInterface(extension->EnumLink, extension->EnumEnabled);
  return status;
}

}  // namespace

// The lock only guards the pointer swap. The caller owns the reference that moves in or out.
AudioHalInterface* ExchangeStartedHal(PDEVICE_OBJECT deviceObject, AudioHalInterface* hal) {
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&extension->HalLock, &irql);
  AudioHalInterface* previous = extension->Hal;
  extension->Hal = hal;
  KeReleaseSpinLock(&extension->HalLock, irql);
  return previous;
}

// AddRef happens under the same lock as the exchange, so a concurrent ReleaseStartedDevice cannot
// release the HAL between the read and the AddRef.
AudioHalInterface* ReferenceStartedHal(PDEVICE_OBJECT deviceObject) {
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  KIRQL irql;
  KeAcquireSpinLock(&extension->HalLock, &irql);
  AudioHalInterface* hal = extension->Hal;
  if (hal != nullptr) hal->AddRef();
  KeReleaseSpinLock(&extension->HalLock, irql);
  return hal;
}

// This also runs with a null HAL: the interfaces are still disabled, and the topology and power
// registrations are still removed.
void UndoStart(PDEVICE_OBJECT deviceObject, AudioHalInterface* hal, bool halStarted) {
  PAGED_CODE();
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  DisableInterface(extension->AsioLink, extension->AsioEnabled);
  DisableInterface(extension->EnumLink, extension->EnumEnabled);
  if (hal != nullptr) StopHalAndUnregisterMiniports(deviceObject, hal, halStarted);
  UnregisterTopology(deviceObject, extension);
  PcUnregisterAdapterPowerManagement(deviceObject);
}

// Clearing the extension's HAL first makes new dispatch calls find none, while callers already
// holding a reference keep the HAL alive until they release it.
void ReleaseStartedDevice(PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  AudioHalInterface* hal = ExchangeStartedHal(deviceObject, nullptr);
  UndoStart(deviceObject, hal, true);
  if (hal != nullptr) hal->Release();
}

NTSTATUS PnpHandler(PDEVICE_OBJECT deviceObject, PIRP irp) {
  PAGED_CODE();
  const UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
  AdapterExtension* extension = GetAdapterExtension(deviceObject);
  // A start is not made to wait, since it may find no HAL, or one left from an earlier start that
  // it replaces anyway.
  if (minor != IRP_MN_START_DEVICE && extension->Hal != nullptr) extension->Hal->WaitDeviceReady();
  switch (minor) {
    case IRP_MN_REMOVE_DEVICE:
      return RemoveDevice(deviceObject, irp);
    case IRP_MN_SURPRISE_REMOVAL:
      return SurpriseRemoval(deviceObject, irp);
    case IRP_MN_STOP_DEVICE:
      return StopDevice(deviceObject, irp);
    // All other minor codes go to PortCls unchanged.
    default:
      return PcDispatchIrp(deviceObject, irp);
  }
}
