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
  // Classes only the second build names.
  Hal094V1A,
  Hal5H83A,
  Hal4M31A,
  Hal5W72,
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

// What a chip-variant read selects: the row's own rule, its second HAL, or no chip HAL.
enum class ChipVariant : UCHAR { First, Second };

// A register value range and the chip variant it means.
struct ChipVariantRow {
  UCHAR First;
  UCHAR Last;
  ChipVariant Variant;
};

// How a chip without identification strings names its family.
enum class ChipFamily : UCHAR { Ab093V1, Other };

struct ChipFamilyRow {
  UCHAR First;
  UCHAR Last;
  ChipFamily Family;
};

struct ChipCodeRow {
  ChipIdCode Code;
  ChipCodeRule Rule;
  UsbHalKind Hal;
  const UsbDeviceRow* Devices;
  ULONG DeviceCount;
  USHORT AcceptedResults;         // register checks: bit n set accepts result n
  BOOLEAN ClearSelectiveSuspend;  // the chip must not be suspended
  BOOLEAN ByVariant;              // the chip variant gates the rule: first variant only
  UsbHalKind SecondVariantHal;    // the HAL of the second variant (HalUAC10: none)
};

struct UsbHalTableView {
  const ChipCodeRow* Rows;
  ULONG Count;
};

struct UsbDeviceTableView {
  const UsbDeviceRow* Rows;
  ULONG Count;
};

struct ChipVariantTableView {
  const ChipVariantRow* Rows;
  ULONG Count;
};

struct ChipFamilyTableView {
  const ChipFamilyRow* Rows;
  ULONG Count;
};

// Which byte of the Audio Control interface descriptor tells a UAC1 from a UAC2 chip.
enum class ControlInterfaceField : UCHAR { InterfaceString, Protocol };

// The register block a chip wants written back before it is driven: ReadBytes read with
// request 0x90, then request 0x91 carrying them (EchoesBlock) or no data, then read again.
struct RegisterBlockCopy {
  ULONG ReadBytes;
  BOOLEAN EchoesBlock;
};

// One build's factory as data; the decision engine is the same for every build.
struct UsbHalFactoryTables {
  UsbDeviceTableView FixedDevices;  // one HAL whatever the strings say
  ControlInterfaceField Field;
  UCHAR Uac1Value;
  UCHAR Uac2Value;
  UCHAR Uac1StringPrimary;  // the UAC1 chip string; the secondary one when it cannot be read
  UCHAR Uac1StringSecondary;
  UCHAR Uac2String;
  UsbHalTableView Uac1ChipCodes;  // tested in order, first match wins
  UsbHalTableView Uac2ChipCodes;
  ChipVariantTableView Variants;  // register 0x1A -> chip variant; unlisted: no chip HAL
  RegisterBlockCopy BlockCopy;
  // Without strings: the register 0x1A family read (when AsksFamily), then the devices of
  // their own, then (Unlisted093V1) the 093V1 family for every other device, else failure.
  BOOLEAN AsksFamily;
  ChipFamilyTableView Families;
  UsbDeviceTableView NoCodeDevices;
  UsbDeviceTableView Ab093V1Devices;  // every unlisted one gets CHalAb093V1
  BOOLEAN Unlisted093V1;
};

extern const UsbHalClassRow UsbHalClassTable[ULONG(UsbHalKind::Count)];

// The first build's factory.
extern const UsbHalFactoryTables UsbHalFirstBuildTables;

const UsbHalClassRow& UsbHalClass(UsbHalKind Kind);
