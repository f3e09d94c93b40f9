// The adapter layer: driver entry, add-device, start-device, the subdevice installation and the
// dispatch routines PortCls leaves to the adapter. All of it runs at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>

#include "interfaces/AdapterExtension.h"
#include "interfaces/AudioHalInterface.h"
#include "common/PoolTag.h"
#include "interfaces/SubdeviceInterface.h"

constexpr ULONG kMaxSubdevices = 20;

// {686BB928-366E-4DF7-BA6A-A138DE7C4B51}
inline constexpr GUID kAsioInterfaceClass = {
    0x686BB928, 0x366E, 0x4DF7, {0xBA, 0x6A, 0xA1, 0x38, 0xDE, 0x7C, 0x4B, 0x51}};
// {BC485616-FB17-4169-B311-B73529E1B27B}
inline constexpr GUID kEnumInterfaceClass = {
    0xBC485616, 0xFB17, 0x4169, {0xB3, 0x11, 0xB7, 0x35, 0x29, 0xE1, 0xB2, 0x7B}};

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, REFCLSID portClassId, REFCLSID miniportClassId,
                          PFN_CREATE_MINIPORT_TOPOLOGY miniportCreate, PUNKNOWN unknownAdapter,
                          PUNKNOWN* outPortUnknown, PUNKNOWN* outMiniport);
NTSTATUS PnpHandler(PDEVICE_OBJECT deviceObject, PIRP irp);
// Takes back what a start registered, in reverse order: the private interfaces are disabled, the
// HAL stopped when it started, and the wave subdevices with their connections, the topology
// subdevice (extension->TopologyPort, released) and the power registration unregistered. Also
// for a start that failed half way, so the next start can register them again.
void UndoStart(PDEVICE_OBJECT deviceObject, AudioHalInterface* hal, bool halStarted);
// Undoes a start, for a stop or a start that finds one not undone: the started HAL is taken from
// the extension, undone as above and released.
void ReleaseStartedDevice(PDEVICE_OBJECT deviceObject);
// Sets the started HAL (null: none) and returns the one it replaces, under the extension's lock.
AudioHalInterface* ExchangeStartedHal(PDEVICE_OBJECT deviceObject, AudioHalInterface* hal);
// The started HAL with a reference the caller releases, or null: dispatch holds it across its
// use, so a stop that takes the HAL meanwhile frees nothing under it.
AudioHalInterface* ReferenceStartedHal(PDEVICE_OBJECT deviceObject);
NTSTATUS CreateHandler(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS CloseHandler(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DeviceControlHandler(PDEVICE_OBJECT deviceObject, PIRP irp);

// The driver-wide names set by DriverEntry.
extern UNICODE_STRING g_AsioReferenceString;
extern UNICODE_STRING g_EnumReferenceString;
extern UNICODE_STRING g_AsioFileName;

// The miniports' create functions StartDevice installs; tests may put their own in place.
struct MiniportCreateFunctions {
  PFN_CREATE_MINIPORT_TOPOLOGY Topology;
  PFN_CREATE_MINIPORT_WAVERT WaveRT;
};
MiniportCreateFunctions SetMiniportCreateFunctions(MiniportCreateFunctions functions);
