// Which HAL drives a USB audio device: the decision over the chip identification string, the
// vendor and product IDs and the chip's vendor registers, kept apart from the USB requests it
// needs so that every row can be tested against a scripted device.
#pragma once

#include "factory/UsbHalFactory_tables.h"
#include "usb/UsbHalCreator.h"

// What the decision reads from the device.
class UsbHalProbeAccess {
 public:
  // String descriptor Index (language 0x0409) into Id; any failure means "no string".
  virtual NTSTATUS ReadChipIdString(UCHAR Index, ChipIdString* Id) = 0;
  // Vendor register read of up to *Length bytes into a zeroed Buffer; *Length becomes the
  // bytes received.
  virtual NTSTATUS ReadRegister(UCHAR Request, USHORT Value, UCHAR* Buffer, ULONG* Length) = 0;
  virtual NTSTATUS WriteRegister(UCHAR Request, USHORT Value, USHORT Index, UCHAR* Buffer, ULONG* Length) = 0;

 protected:
  ~UsbHalProbeAccess() = default;
};

struct UsbHalDecision {
  UsbHalKind Hal;
  BOOLEAN ClearSelectiveSuspend;
};

// The two bytes of the Audio Control interface descriptor a factory may look at.
struct ControlInterfaceKey {
  UCHAR InterfaceString;
  UCHAR Protocol;
};

// The decision of the build whose Tables are given.
NTSTATUS DecideUsbHal(const UsbHalFactoryTables& Tables, const ControlInterfaceKey& Key, USHORT VendorId,
                      USHORT ProductId, UsbHalProbeAccess& Access, UsbHalDecision* Decision);

// The factory of the build this driver is: each build profile defines it.
const UsbHalFactoryTables& UsbHalBuildTables();

// Creates the chosen HAL aggregated under Outer; a chip HAL takes ControlInterfaceNumber as its
// mode byte when its class keeps one.
NTSTATUS CreateChosenUsbHal(const UsbHalDecision& Decision, PUNKNOWN* Unknown, PUNKNOWN Outer, USHORT VendorId,
                            USHORT ProductId, UCHAR ControlInterfaceNumber);
