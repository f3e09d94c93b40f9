// The HAL factory's rows. Columns are named above each table; the order of the code tables is
// the order of the tests, so the first match wins.
#include "factory/UsbHalFactory_tables.h"

#include "uac1/HalUAC10.h"
#include "uac2/HalUAC20.h"

namespace {

using K = UsbHalKind;

// Code units of the 7J17 chip code, given as numbers rather than a string literal; its row passes
// a count of 3, one per element.
constexpr WCHAR k7J17Units[] = {0x000B, 0x0005, 0x0050};

// The count is written by hand beside each literal and matches its characters without the
// terminating null, e.g. u"Ab5H83_Vellimorn" gives 16.
constexpr ChipIdCode Code(const WCHAR* units, UCHAR count) { return ChipIdCode{units, count}; }

// Expands to two initializers, the array and its element count, filling the Devices and
// DeviceCount columns of a chip code row, so the count cannot drift from the table.
#define DEVICES(table) table, ULONG(sizeof(table) / sizeof(table[0]))

// vendor, first product, last product, HAL
const UsbDeviceRow kFixedDevices[] = {
    {0x0BDA, 0x8773, 0x8773, K::HalBrannoch094V1},
};

// Devices of the AbK4N8 code; an unlisted one keeps that row's HalUAC10. The same 0x0D8C:0x0334 is
// in kNoCodeDevices with Hal094V1C, so its HAL depends on whether it reports the code.
const UsbDeviceRow kK4N8Devices[] = {
    {0x0D8C, 0x0334, 0x0334, K::Hal094V1},
    {0x3837, 0x6089, 0x6089, K::Hal094V1C},
};

// Devices of the AbK4J7 code, unlisted ones getting Hal5H83; ranges are inclusive, so {0x38A6,
// 0x0001, 0x0002} covers two products.
const UsbDeviceRow k5H83Devices[] = {
    {0x36F9, 0xC001, 0xC001, K::Hal5H83F}, {0x4C4A, 0x4155, 0x4155, K::Hal5H83E}, {0x0D8C, 0x0337, 0x0337, K::Hal5H83B},
    {0x0D8C, 0x033B, 0x033B, K::Hal5H83B}, {0x0A12, 0x4007, 0x4007, K::Hal5H83B}, {0x291D, 0x385D, 0x385D, K::Hal5H83B},
    {0x373B, 0x107C, 0x107C, K::Hal5H83B}, {0x373B, 0x1091, 0x1091, K::Hal5H83B}, {0x41E4, 0x3201, 0x3202, K::Hal5H83B},
    {0x41E4, 0x3402, 0x3402, K::Hal5H83B}, {0x41E4, 0x3502, 0x3502, K::Hal5H83B}, {0x2B0D, 0x0168, 0x0168, K::Hal5H83B},
    {0x3837, 0x6045, 0x6045, K::Hal5H83B}, {0x3837, 0x6047, 0x6047, K::Hal5H83B}, {0x0C26, 0x0E22, 0x0E22, K::Hal5H83B},
    {0x38A6, 0x0001, 0x0002, K::Hal5H83B},
};

// Devices of the AbK7C3 code; an unlisted one gets Hal4M31.
const UsbDeviceRow kK7C3Devices[] = {
    {0x0D8C, 0x033F, 0x033F, K::Hal4M31C},
    {0x0D8C, 0x0341, 0x0341, K::Hal4M31B},
};

// Read for devices that report no chip string: 0x3837:0x6089 gets Hal094V1B here, while reporting
// AbK4N8 it gets Hal094V1C.
const UsbDeviceRow kNoCodeDevices[] = {
    {0x4C4A, 0x4255, 0x4255, K::Hal094V1C},     {0x4C4A, 0x1101, 0x1102, K::Hal094V1D},
    {0x0E6A, 0x0110, 0x0110, K::Hal094V1C},     {0x20F8, 0xA900, 0xA904, K::Hal094V1C},
    {0x20F8, 0xA962, 0xA964, K::Hal094V1C},     {0x046A, 0x01ED, 0x01ED, K::Hal094V1C},
    {0x0D8C, 0x0334, 0x0334, K::Hal094V1C},     {0x0D8C, 0x0354, 0x0354, K::Hal094V1C},
    {0x0D8C, 0x0333, 0x0333, K::HalDuvik094V1}, {0x3654, 0x4255, 0x4255, K::Hal094V1C},
    {0x388E, 0x41B3, 0x41B3, K::Hal094V1C},     {0x3142, 0x0666, 0x0666, K::Hal094V1C},
    {0x3837, 0x6003, 0x6003, K::Hal094V1C},     {0x3837, 0x6089, 0x6089, K::Hal094V1B},
    {0x3837, 0x60C4, 0x60C4, K::Hal094V1B},
};

// Every device not listed here gets CHalAb093V1.
const UsbDeviceRow k093V1Devices[] = {
    {0x35BB, 0xB001, 0xB001, K::HalCalvane093V1},
    {0x35BB, 0xA006, 0xA069, K::HalJVR093V1WQK},
    {0x35BB, 0xB002, 0xB0C7, K::HalJVR093V1WQK},
};

// Devices of the UAC2 code 2R58V1; an unlisted one gets Hal2R58V1.
const UsbDeviceRow k2R58V1Devices[] = {
    {0x0D8C, 0x0326, 0x0326, K::HalQTV2R58V1J48E},
    {0x36F9, 0xD000, 0xD000, K::HalQTV2R58V1J48QUORA},
    {0x260D, 0x2019, 0x2019, K::HalKZL2R58V1WQK},
};

// Bit a of a USHORT mask, so results 0 to 15 can be accepted: Accept(2) | Accept(4) is 0x14,
// accepting results 2 and 4 only.
constexpr USHORT Accept(ULONG a) { return USHORT(1u << a); }

// code, rule, HAL (or the default of a device table), devices, accepted register results,
// clears selective suspend, gated by the chip variant, the second variant's HAL
const ChipCodeRow kUac1ChipCodes[] = {
    {Code(k7J17Units, 3), ChipCodeRule::Create, K::Hal7J17, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"7J14", 4), ChipCodeRule::Create, K::Hal7J14, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"7J29", 4), ChipCodeRule::Create, K::Hal7J29, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK4R9D", 7), ChipCodeRule::RegisterCheckA, K::Hal352Q, nullptr, 0, USHORT(Accept(2) | Accept(4)), FALSE,
     FALSE, K::HalUAC10},
    {Code(u"AbK7V5", 6), ChipCodeRule::RegisterCheckB, K::Hal352T, nullptr, 0, Accept(2), TRUE, FALSE, K::HalUAC10},
    {Code(u"AbK4W2", 6), ChipCodeRule::RegisterCheckB, K::Hal352Q, nullptr, 0, Accept(2), TRUE, FALSE, K::HalUAC10},
    {Code(u"AbK4N8", 6), ChipCodeRule::ByDevice, K::HalUAC10, DEVICES(kK4N8Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK4T6", 6), ChipCodeRule::Create, K::Hal4M62, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK4P3", 6), ChipCodeRule::RegisterCopyCreate, K::Hal4M62, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK4H5", 6), ChipCodeRule::Create, K::Hal5H81, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK4J7", 6), ChipCodeRule::ByDevice, K::Hal5H83, DEVICES(k5H83Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"Ab5H83-S", 8), ChipCodeRule::Create, K::Hal5H83D, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"Ab5H83_Vellimorn", 16), ChipCodeRule::Create, K::Hal5H83C, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK7C3", 6), ChipCodeRule::ByDevice, K::Hal4M31, DEVICES(kK7C3Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbK7M9", 6), ChipCodeRule::Create, K::Hal5H84, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
};

// In every row of both code tables ByVariant is FALSE and SecondVariantHal is HalUAC10, meaning
// none, so this build's empty Variants table never gates a rule; in ByDevice rows DEVICES takes
// the place of the nullptr, 0 pair.
const ChipCodeRow kUac2ChipCodes[] = {
    {Code(u"2R58V1", 6), ChipCodeRule::ByDevice, K::Hal2R58V1, DEVICES(k2R58V1Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"2R58V2", 6), ChipCodeRule::Create, K::Hal2R58V2, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
};

}  // namespace

// Builds a table view {rows, count} in braces. The build tables below are positional in
// UsbHalFactoryTables order: a UAC1 chip when iInterface is 0, UAC2 when 32, a block copy of 1
// byte echoed back for the AbK4P3 row, AsksFamily FALSE and Unlisted093V1 TRUE, so a stringless
// device in neither device list falls to the 093V1 family.
#define ROWS(table) \
  { table, ULONG(sizeof(table) / sizeof(table[0])) }

// The Audio Control iInterface names where the chip string is: 0 for a UAC1 chip (string 0x50,
// else 0x32), 32 for a UAC2 chip (string 0x20). Without a string the chip is not asked.
const UsbHalFactoryTables UsbHalFirstBuildTables = {
    ROWS(kFixedDevices),
    ControlInterfaceField::InterfaceString,
    0,
    32,
    0x50,
    0x32,
    0x20,
    ROWS(kUac1ChipCodes),
    ROWS(kUac2ChipCodes),
    {nullptr, 0},
    {1, TRUE},
    FALSE,
    {nullptr, 0},
    ROWS(kNoCodeDevices),
    ROWS(k093V1Devices),
    TRUE,
};

// kind, class name, create function (null: a chip HAL of the chip HAL family)
const UsbHalClassRow UsbHalClassTable[ULONG(UsbHalKind::Count)] = {
    {K::HalUAC10, "CHalUAC10", CreateHalUAC10},
    {K::HalUAC20, "CHalUAC20", CreateHalUAC20},
    {K::HalBrannoch094V1, "CHalBrannoch094V1", nullptr},
    {K::Hal7J17, "CHal7J17", nullptr},
    {K::Hal7J14, "CHal7J14", nullptr},
    {K::Hal7J29, "CHal7J29", nullptr},
    {K::Hal352Q, "CHal352Q", nullptr},
    {K::Hal352T, "CHal352T", nullptr},
    {K::Hal094V1, "CHal094V1", nullptr},
    {K::Hal094V1B, "CHal094V1B", nullptr},
    {K::Hal094V1C, "CHal094V1C", nullptr},
    {K::Hal094V1D, "CHal094V1D", nullptr},
    {K::HalDuvik094V1, "CHalDuvik094V1", nullptr},
    {K::Hal4M62, "CHal4M62", nullptr},
    {K::Hal5H81, "CHal5H81", nullptr},
    {K::Hal5H83, "CHal5H83", nullptr},
    {K::Hal5H83B, "CHal5H83B", nullptr},
    {K::Hal5H83C, "CHal5H83C", nullptr},
    {K::Hal5H83D, "CHal5H83D", nullptr},
    {K::Hal5H83E, "CHal5H83E", nullptr},
    {K::Hal5H83F, "CHal5H83F", nullptr},
    {K::Hal4M31, "CHal4M31", nullptr},
    {K::Hal4M31B, "CHal4M31B", nullptr},
    {K::Hal4M31C, "CHal4M31C", nullptr},
    {K::Hal5H84, "CHal5H84", nullptr},
    {K::HalCalvane093V1, "CHalCalvane093V1", nullptr},
    {K::HalJVR093V1WQK, "CHalJVR093V1WQK", nullptr},
    {K::HalAb093V1, "CHalAb093V1", nullptr},
    {K::HalQTV2R58V1J48E, "CHalQTV2R58V1J48E", nullptr},
    {K::HalQTV2R58V1J48QUORA, "CHalQTV2R58V1J48QUORA", nullptr},
    {K::HalKZL2R58V1WQK, "CHalKZL2R58V1WQK", nullptr},
    {K::Hal2R58V1, "CHal2R58V1", nullptr},
    {K::Hal2R58V2, "CHal2R58V2", nullptr},
    {K::Hal094V1A, "CHal094V1A", nullptr},
    {K::Hal5H83A, "CHal5H83A", nullptr},
    {K::Hal4M31A, "CHal4M31A", nullptr},
    {K::Hal5W72, "CHal5W72", nullptr},
};

// Indexes by the enum's value without a check, so Kind must be below Count and each row must sit
// at the index of its own Kind, or another class's name and create function come back.
const UsbHalClassRow& UsbHalClass(UsbHalKind Kind) { return UsbHalClassTable[ULONG(Kind)]; }

// The same class name UsbHalFactoryCreate hands to SetHalClassName.
PCSTR UsbHalKindName(UsbHalKind Kind) { return UsbHalClass(Kind).Name; }
