// The HAL factory's decision as data: the chip identification codes, the HAL each code selects,
// and the vendor/product rows for devices that report no code. Adding a chip is adding a row.
#pragma once

#include <portcls.h>

#include "hal/ChipId.h"
#include "hal/UsbHalKind.h"

// Create function of a generic HAL class: (out non-delegating IUnknown, outer unknown, vendor,
// product).
typedef NTSTATUS (*PFN_CREATE_USB_HAL)(PUNKNOWN* Unknown, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId);

// A class without a create function is a chip HAL, made from its row of the chip HAL family.
struct UsbHalClassRow {
  UsbHalKind Kind;
  PCSTR Name;
  PFN_CREATE_USB_HAL Create;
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
