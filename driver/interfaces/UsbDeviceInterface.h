// UsbDeviceInterface: the private interface of the adapter object through which HALs and USB
// streams reach the USB stack (URBs, IRPs, frame number, configuration, port reset and cycle).
#pragma once

#include <portcls.h>
#include <usbdlib.h>

// {4E0BFAF2-66CC-40AC-8203-C3C4D08CD4FF}
inline constexpr GUID IID_UsbDeviceInterface = {
    0x4E0BFAF2, 0x66CC, 0x40AC, {0x82, 0x03, 0xC3, 0xC4, 0xD0, 0x8C, 0xD4, 0xFF}};

struct UsbDeviceInterface : public IUnknown {
  virtual PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() = 0;
  virtual USBD_CONFIGURATION_HANDLE GetConfigurationHandle() = 0;
  virtual UCHAR GetControlInterfaceNumber() = 0;
  virtual NTSTATUS SetDevicePresent(UCHAR present) = 0;
  virtual NTSTATUS SubmitIrp(PIRP irp) = 0;
  virtual NTSTATUS SubmitUrbSync(PURB urb) = 0;
  virtual NTSTATUS GetCurrentFrameNumber(PULONG frameNumber) = 0;
  virtual PIRP AllocateIrp() = 0;
  virtual NTSTATUS FreeIrp(PIRP irp) = 0;
  virtual BOOLEAN IsHighSpeed() = 0;
  virtual BOOLEAN ResetPortIfNeeded() = 0;
  virtual BOOLEAN CyclePort() = 0;
  virtual PDEVICE_OBJECT GetLowerDevice() = 0;
  virtual LONG AddPendingIo() = 0;
  virtual LONG ReleasePendingIo() = 0;
  virtual NTSTATUS UsbCreateUSBHal() = 0;
};

// The chip HAL's USB-side interface; its operations belong to the HAL classes.
struct UsbHalInterface;

// {B00C6788-253F-4638-9460-336A8BE6EE9A}
inline constexpr GUID IID_UsbHalInterface = {
    0xB00C6788, 0x253F, 0x4638, {0x94, 0x60, 0x33, 0x6A, 0x8B, 0xE6, 0xEE, 0x9A}};
