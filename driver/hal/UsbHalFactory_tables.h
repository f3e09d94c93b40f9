// The HAL factory's decision as data: the chip identification codes, the HAL each code selects,
// and the vendor/product rows for devices that report no code. Adding a chip is adding a row.
#pragma once

#include <portcls.h>

// Every HAL class the factory can choose. The order is that of UsbHalClassTable.
enum class UsbHalKind : UCHAR {
  HalUAC10,
  HalUAC20,
  HalBrannoch094V1,
  Hal7J17,
  Hal7J14,
  Hal7J29,
  Hal352Q,
  Hal352T,
  Hal094V1,
  Hal094V1B,
  Hal094V1C,
  Hal094V1D,
  HalDuvik094V1,
  Hal4M62,
  Hal5H81,
  Hal5H83,
  Hal5H83B,
  Hal5H83C,
  Hal5H83D,
  Hal5H83E,
  Hal5H83F,
  Hal4M31,
  Hal4M31B,
  Hal4M31C,
  Hal5H84,
  HalCalvane093V1,
  HalJVR093V1WQK,
  HalAb093V1,
  HalQTV2R58V1J48E,
  HalQTV2R58V1J48QUORA,
  HalKZL2R58V1WQK,
  Hal2R58V1,
  Hal2R58V2,
  Count
};

// Create function of a generic HAL class: (out non-delegating IUnknown, outer unknown, vendor,
// product).
typedef NTSTATUS (*PFN_CREATE_USB_HAL)(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);

// A class without a create function is a chip HAL, made from its row of the chip HAL family.
struct UsbHalClassRow {
  UsbHalKind Kind;
  PCSTR Name;
  PFN_CREATE_USB_HAL Create;
};

// A chip identification code: the leading UTF-16 code units of the chip's string descriptor.
struct ChipIdCode {
  const WCHAR* Units;
  UCHAR Count;
};

// A device by vendor and an inclusive product range.
struct UsbDeviceRow {
  USHORT VendorId;
  USHORT ProductFirst;
  USHORT ProductLast;
  UsbHalKind Hal;
};

enum class ChipCodeRule : UCHAR {
  Create,              // the row's HAL
  RegisterCheckA,      // vendor register check A; an accepted result gives the row's HAL
  RegisterCheckB,      // vendor register check B; likewise
  RegisterCopyCreate,  // copy the chip's register block once, then the row's HAL
  ByDevice,            // the first matching device row, else the row's HAL
};

struct ChipCodeRow {
  ChipIdCode Code;
  ChipCodeRule Rule;
  UsbHalKind Hal;
  const UsbDeviceRow* Devices;
  ULONG DeviceCount;
  USHORT AcceptedResults;         // register checks: bit n set accepts result n
  BOOLEAN ClearSelectiveSuspend;  // the chip must not be suspended
};

struct UsbHalTableView {
  const ChipCodeRow* Rows;
  ULONG Count;
};

struct UsbDeviceTableView {
  const UsbDeviceRow* Rows;
  ULONG Count;
};

extern const UsbHalClassRow UsbHalClassTable[ULONG(UsbHalKind::Count)];

// Devices that get one HAL whatever their strings say.
extern const UsbDeviceTableView UsbHalFixedDevices;
// Audio Control iInterface 0: codes read from string 0x50 or 0x32, tested in order.
extern const UsbHalTableView UsbHalUac1ChipCodes;
// No identification string: devices of their own, then the 093V1 family.
extern const UsbDeviceTableView UsbHalNoCodeDevices;
extern const UsbDeviceTableView UsbHal093V1Devices;
// Audio Control iInterface 32: codes read from string 0x20.
extern const UsbHalTableView UsbHalUac2ChipCodes;

const UsbHalClassRow& UsbHalClass(UsbHalKind Kind);
