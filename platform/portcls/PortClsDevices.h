// What the port objects ask of the port class driver's device records.
#pragma once

#include <portcls.h>

namespace platform::detail {

// Takes the subdevice registered with that port off the device; the port drops its miniport
// before the registration's reference goes.
NTSTATUS UnregisterSubdeviceOf(PDEVICE_OBJECT deviceObject, PUNKNOWN port);
NTSTATUS UnregisterConnection(PDEVICE_OBJECT deviceObject, PUNKNOWN from, ULONG fromPin, PUNKNOWN to, ULONG toPin);
DWORD PortClsVersion();
// The object's own unknown, or the object itself when it has none.
PUNKNOWN Identity(PUNKNOWN unknown);
size_t LivePortCount();
// Makes every port initialised for that device drop its miniport, registered or not.
void CloseDevicePorts(PDEVICE_OBJECT deviceObject);

// KS files on an adapter's device. A filter file holds the subdevice's port; a pin file is
// created on an open WaveRT filter's file (RelatedFileObject) and holds its pin.
void OpenFilterFile(PFILE_OBJECT file, PUNKNOWN port);
NTSTATUS OpenPinFile(PFILE_OBJECT file);
void CloseKsFile(PFILE_OBJECT file);
// IOCTL_KS_PROPERTY on a KS file; sets Information, returns the status to complete with.
NTSTATUS ServeKsProperty(PIRP irp);

}  // namespace platform::detail
