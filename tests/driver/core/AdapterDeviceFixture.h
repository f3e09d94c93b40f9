// An adapter device that PortCls knows, on a bus driver that completes every PnP request, so
// subdevices, physical connections and "Settings" values land where the port class driver and
// the registry keep them.
#pragma once

#include <gtest/gtest.h>
#include <portcls.h>
#include <testing/io.h>
#include <testing/platform.h>

namespace coretest {

// Builds the whole driver stack in the constructor and tears it down in reverse order in the
// destructor. Copying is deleted because two copies would each remove and delete the same driver
// and device objects.
class AdapterDevice {
 public:
  AdapterDevice() {
    bus_ = platform::CreateDriverObject(u"\\Driver\\CoreAdapterBus");
    bus_->MajorFunction[IRP_MJ_PNP] = CompletePnp;
    driver_ = platform::CreateDriverObject(u"\\Driver\\CoreAdapter");
    const std::u16string registryPath = platform::DriverRegistryPath(driver_);
    UNICODE_STRING path;
    RtlInitUnicodeString(&path, registryPath.c_str());
    // The adapter driver has to be registered with PortCls before PcAddAdapterDevice can attach an
    // FDO for it.
    EXPECT_EQ(PcInitializeAdapterDriver(driver_, &path, AddNothing), STATUS_SUCCESS);
    EXPECT_EQ(IoCreateDevice(bus_, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &pdo_), STATUS_SUCCESS);
    platform::SetDeviceInstance(pdo_, u"USB\\VID_1234&PID_5678\\9");
    // Twenty is the most subdevices the adapter may register. The start callback does nothing, so
    // no hardware resources are needed.
    EXPECT_EQ(PcAddAdapterDevice(driver_, pdo_, StartNothing, 20, PORT_CLASS_DEVICE_EXTENSION_SIZE),
              STATUS_SUCCESS);
    // The device PortCls attached above the PDO is the one tests send requests to.
    fdo_ = platform::TopOfStack(pdo_);
  }
  ~AdapterDevice() {
    // The remove request goes to the FDO first, so the port class driver handles its own device
    // before the PDO under it is deleted.
    platform::SendPnp(fdo_, IRP_MN_REMOVE_DEVICE);
    IoDeleteDevice(pdo_);
    platform::DeleteDriverObject(driver_);
    platform::DeleteDriverObject(bus_);
  }
  AdapterDevice(const AdapterDevice&) = delete;
  AdapterDevice& operator=(const AdapterDevice&) = delete;

  PDEVICE_OBJECT Fdo() const { return fdo_; }

 private:
  static NTSTATUS StartNothing(PDEVICE_OBJECT, PIRP, PRESOURCELIST) { return STATUS_SUCCESS; }
  static NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT) { return STATUS_SUCCESS; }
  // Completing with success lets every PnP IRP that PortCls forwards down finish at once.
  static NTSTATUS CompletePnp(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
  }

  PDRIVER_OBJECT bus_ = nullptr;
  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT pdo_ = nullptr;
  PDEVICE_OBJECT fdo_ = nullptr;
};

}  // namespace coretest
