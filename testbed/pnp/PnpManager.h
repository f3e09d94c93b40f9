// The Plug and Play manager of a test: loads a driver build, hands it a device, starts it, and
// sends the Plug and Play, power and user requests Windows would, through real IRPs.
#pragma once

#include <wdm.h>

#include <string>
#include <vector>

namespace testbed {

struct RequestResult {
  NTSTATUS status;
  ULONG_PTR information;
};

class PnpManager {
 public:
  explicit PnpManager(PDRIVER_INITIALIZE driverEntry, const char* serviceName = "KorvelUsbAudio");
  ~PnpManager();
  PnpManager(const PnpManager&) = delete;
  PnpManager& operator=(const PnpManager&) = delete;

  NTSTATUS LoadDriver();
  NTSTATUS AddDevice(PDEVICE_OBJECT physicalDevice);
  NTSTATUS StartDevice();
  // A stop as Windows sends one to rebalance resources: the query, then the stop when the query
  // succeeded, else its cancellation.
  NTSTATUS StopDevice();
  NTSTATUS SurpriseRemoveDevice();
  NTSTATUS RemoveDevice();  // after it the driver no longer owns a device object
  NTSTATUS SendPnp(UCHAR minorFunction);
  NTSTATUS SetDevicePower(DEVICE_POWER_STATE state);
  void UnloadDriver();

  // User requests on the device: opens through a file name, buffered device controls.
  PFILE_OBJECT Open(const std::u16string& fileName, RequestResult* result = nullptr);
  // The file object an open of that name would carry, without sending the create.
  PFILE_OBJECT FileFor(const std::u16string& fileName);
  RequestResult Close(PFILE_OBJECT file);
  RequestResult DeviceControl(PFILE_OBJECT file, ULONG code, const void* input, ULONG inputLength, void* output,
                              ULONG outputLength);

  PDRIVER_OBJECT Driver() const { return driver_; }
  PDEVICE_OBJECT PhysicalDevice() const { return physicalDevice_; }
  PDEVICE_OBJECT FunctionalDevice() const { return functionalDevice_; }
  bool DriverLoaded() const { return loaded_; }

 private:
  RequestResult SendIrp(UCHAR major, UCHAR minor, PFILE_OBJECT file, IO_STACK_LOCATION* parameters, PVOID systemBuffer);
  PDEVICE_OBJECT TopOfStack() const;

  PDRIVER_INITIALIZE driverEntry_;
  std::u16string registryPath_;
  UNICODE_STRING registryPathString_{};
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT physicalDevice_ = nullptr;
  PDEVICE_OBJECT functionalDevice_ = nullptr;
  std::vector<PFILE_OBJECT> openFiles_;
  bool loaded_ = false;
};

}  // namespace testbed
