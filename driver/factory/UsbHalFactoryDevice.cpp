// The HAL factory on a real device: reads the chip identification strings and vendor registers
// through the adapter object, decides, and creates the chosen HAL aggregated into it.
// PASSIVE_LEVEL, on the start-device thread.
#include "usb/USBDev.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"
#include "descriptors/UsbDescriptorWalker.h"
#include "factory/UsbHalFactory.h"

namespace {

// Bridges the decision's probe interface to the adapter's USB device object, so DecideUsbHal reads
// a real device here through the same calls a scripted device answers in tests.
class DeviceProbeAccess final : public UsbHalProbeAccess {
 public:
  explicit DeviceProbeAccess(CUSBDev* Device) : m_Device(Device) {}

  NTSTATUS ReadChipIdString(UCHAR Index, ChipIdString* Id) override { return UsbReadChipIdString(m_Device, Index, Id); }
  NTSTATUS ReadRegister(UCHAR Request, USHORT Value, UCHAR* Buffer, ULONG* Length) override {
    // Clears the whole requested length first, which keeps the interface's promise of a zeroed
    // Buffer: bytes a short reply leaves unfilled read as zero.
    RtlZeroMemory(Buffer, *Length);
    return m_Device->ReadData(Buffer, Length, Request, Value);
  }
  NTSTATUS WriteRegister(UCHAR Request, USHORT Value, USHORT Index, UCHAR* Buffer, ULONG* Length) override {
    return m_Device->WriteData(Buffer, Length, Request, Value, Index);
  }

 private:
  CUSBDev* m_Device;
};

}  // namespace

NTSTATUS UsbHalFactoryCreate(PUNKNOWN* HalUnknown, PUNKNOWN Outer, USHORT VendorId, USHORT ProductId) {
  PAGED_CODE();
  PVOID usb = nullptr;
  NTSTATUS status = Outer->QueryInterface(IID_UsbDeviceInterface, &usb);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Downcasts in two steps, from the queried interface pointer to CUSBDev, so the object behind
  // IID_UsbDeviceInterface on Outer must be a CUSBDev.
  auto* device = static_cast<CUSBDev*>(static_cast<UsbDeviceInterface*>(usb));
  const auto* configuration = reinterpret_cast<const UCHAR*>(device->GetConfigurationDescriptor());
  const UCHAR* control =
      UsbFindAudioInterface(configuration, UsbStoredConfigurationLength(configuration), kAudioSubclassControl);
  UsbHalDecision decision = {};
  if (control == nullptr) {
    status = STATUS_UNSUCCESSFUL;
  } else {
    DeviceProbeAccess access(device);
    // Bytes 8 and 7 of a standard USB interface descriptor are iInterface and bInterfaceProtocol,
    // which fill the key's InterfaceString and Protocol in that order.
    status = DecideUsbHal(UsbHalBuildTables(), {control[8], control[7]}, VendorId, ProductId, access, &decision);
  }
  if (NT_SUCCESS(status)) {
    if (decision.ClearSelectiveSuspend) {
      device->DisallowSelectiveSuspend();
    }
    device->SetHalClassName(UsbHalClass(decision.Hal).Name);
    status = CreateChosenUsbHal(decision, HalUnknown, Outer, VendorId, ProductId, device->GetControlInterfaceNumber());
  }
  if (!NT_SUCCESS(status)) {
    HalTraceError("UsbHalFactoryCreate %04X:%04X: 0x%08X", VendorId, ProductId, status);
  }
  // Drops the reference QueryInterface added, whether the search, the decision or the creation
  // failed or not.
  device->Release();
  return status;
}
