// Requests as Windows' I/O manager, PnP manager and user-mode callers send them, and the
// driver and device objects a test or host creates.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "../wdm.h"

namespace platform {

// A driver object whose every dispatch entry answers STATUS_INVALID_DEVICE_REQUEST until the
// driver fills it. The registry path is that of the driver's service key.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name);
std::u16string DriverRegistryPath(PDRIVER_OBJECT driver);
void DeleteDriverObject(PDRIVER_OBJECT driver);

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device);
bool IsLiveDevice(PDEVICE_OBJECT device);

// A file object as an open of the device (through a device interface: "\" + reference string).
PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName);
void DeleteFileObject(PFILE_OBJECT file);

// One request from outside the driver: built, sent, waited for and inspected.
class Request {
 public:
  Request(PDEVICE_OBJECT target, UCHAR majorFunction, UCHAR minorFunction = 0);
  ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  Request& File(PFILE_OBJECT file);
  // The user process that issues the request; its bitness sets the 32-bit requestor flag.
  Request& FromProcess(PEPROCESS process);
  // Device control with the method the code carries: METHOD_BUFFERED uses one system buffer
  // of max(in, out) bytes (none when both are 0) and copies Information bytes back on a
  // non-error status; METHOD_NEITHER passes the caller's buffers.
  Request& DeviceControl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, bool internal = false);
  // After DeviceControl: the caller's output buffer starts with these bytes (a METHOD_NEITHER
  // request's value to set is read from there).
  Request& OutputBytes(const std::vector<uint8_t>& bytes);

  PIRP Irp() const { return irp_; }
  PIO_STACK_LOCATION Stack() const;  // the location the target will see

  NTSTATUS Send();  // IoCallDriver on the calling thread
  bool Wait(int realTimeLimitMs = 10000);
  bool Completed() const;
  bool Cancel();

  NTSTATUS Status() const;
  ULONG_PTR Information() const;
  const std::vector<uint8_t>& Output() const { return output_; }

 private:
  PDEVICE_OBJECT target_;
  PIRP irp_;
  std::vector<uint8_t> input_;
  std::vector<uint8_t> output_;
};

// Synchronous PnP and power requests to the top of a device's stack.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minorFunction);
NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state, UCHAR minorFunction = IRP_MN_SET_POWER);
NTSTATUS SendSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state);

// Device interfaces and properties a driver registered.
struct DeviceInterfaceRecord {
  PDEVICE_OBJECT pdo;  // the one that last registered the link of its instance; null once freed
  GUID classGuid;
  std::u16string referenceString;
  std::u16string symbolicLink;
  bool enabled;
};
std::vector<DeviceInterfaceRecord> DeviceInterfaces();
// Opens a registered interface as user mode would: a create request reaches the top of the
// PDO's stack with FileName "\" + reference string. The file object is returned open.
NTSTATUS OpenDeviceInterface(const std::u16string& symbolicLink, PFILE_OBJECT* file);
NTSTATUS CloseFile(PFILE_OBJECT file);

struct DevicePropertyValue {
  DEVPROPTYPE type;
  std::vector<uint8_t> data;
};
bool GetDevicePropertyData(PDEVICE_OBJECT pdo, const DEVPROPKEY& key, DevicePropertyValue* value);
// What the bus driver reports for a PDO (hardware IDs, descriptions, ...).
void SetDeviceRegistryProperty(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property, const std::vector<uint8_t>& data);
void SetDeviceRegistryString(PDEVICE_OBJECT pdo, DEVICE_REGISTRY_PROPERTY property,
                             const std::vector<std::u16string>& strings);  // terminated, MULTI_SZ when several
// Registry paths of a PDO's hardware key and driver key; the instance name makes them stable
// across a simulated restart.
void SetDeviceInstance(PDEVICE_OBJECT pdo, const std::u16string& instance);
std::u16string DeviceKeyPath(PDEVICE_OBJECT pdo, ULONG keyType);

}  // namespace platform
