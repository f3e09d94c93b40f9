// This build's HAL factory as rows for the shared decision engine. Columns are named above
// each table; the order of the code tables is the order of the tests, so the first match wins.
#include "factory/UsbHalFactory.h"

namespace {

using K = UsbHalKind;
using Rule = ChipCodeRule;

constexpr ChipIdCode Code(const WCHAR* units, UCHAR count) { return ChipIdCode{units, count}; }
constexpr USHORT Accept(ULONG a) { return USHORT(1u << a); }

#define DEVICES(table) table, ULONG(sizeof(table) / sizeof(table[0]))
#define ROWS(table) \
  { table, ULONG(sizeof(table) / sizeof(table[0])) }

// vendor, first product, last product, HAL
const UsbDeviceRow kFixedDevices[] = {
    {0x0BDA, 0x8773, 0x8773, K::HalBrannoch094V1},
    {0x3837, 0x6046, 0x6046, K::Hal5H83D},
    {0x3837, 0x6009, 0x6009, K::Hal5H83D},
};

const UsbDeviceRow kR445Devices[] = {
    {0x0D8C, 0x0334, 0x0334, K::Hal094V1B},
    {0x3837, 0x6089, 0x6089, K::Hal094V1A},
};

// Every device not listed here gets CHal5H83A.
const UsbDeviceRow k5H83Devices[] = {
    {0x36F9, 0xC001, 0xC001, K::Hal5H83F}, {0x4C4A, 0x4155, 0x4155, K::Hal5H83E}, {0x0D8C, 0x0337, 0x0337, K::Hal5H83D},
    {0x0D8C, 0x033B, 0x033B, K::Hal5H83D}, {0x0A12, 0x4007, 0x4007, K::Hal5H83D}, {0x373B, 0x107C, 0x107C, K::Hal5H83D},
    {0x373B, 0x1091, 0x1091, K::Hal5H83D}, {0x291D, 0x385D, 0x385D, K::Hal5H83D}, {0x41E4, 0x3402, 0x3402, K::Hal5H83D},
    {0x41E4, 0x3502, 0x3502, K::Hal5H83D}, {0x41E4, 0x3201, 0x3202, K::Hal5H83D}, {0x2B0D, 0x0168, 0x0168, K::Hal5H83D},
    {0x3837, 0x6045, 0x6045, K::Hal5H83D}, {0x3837, 0x6047, 0x6047, K::Hal5H83D}, {0x3837, 0x600A, 0x600A, K::Hal5H83D},
    {0x0C26, 0x0E22, 0x0E22, K::Hal5H83D}, {0x38A6, 0x0001, 0x0002, K::Hal5H83D},
};

const UsbDeviceRow kS521Devices[] = {
    {0x0D8C, 0x033F, 0x033F, K::Hal4M31B},
    {0x0D8C, 0x0341, 0x0341, K::Hal4M31A},
};

const UsbDeviceRow k2R58V1Devices[] = {
    {0x0D8C, 0x0326, 0x0326, K::HalQTV2R58V1J48E},
    {0x36F9, 0xD000, 0xD000, K::HalQTV2R58V1J48QUORA},
    {0x260D, 0x2019, 0x2019, K::HalKZL2R58V1WQK},
};

// Chips without strings that do not name their family; every other device fails.
const UsbDeviceRow kNoCodeDevices[] = {
    {0x0D8C, 0x0333, 0x0333, K::HalDuvik094V1}, {0x3837, 0x6089, 0x6089, K::Hal094V1C},
    {0x3837, 0x60C4, 0x60C4, K::Hal094V1C},     {0x4C4A, 0x1101, 0x1102, K::Hal094V1D},
    {0x4C4A, 0x4255, 0x4255, K::Hal094V1A},     {0x0E6A, 0x0110, 0x0110, K::Hal094V1A},
    {0x0D8C, 0x0334, 0x0334, K::Hal094V1A},     {0x0D8C, 0x0354, 0x0354, K::Hal094V1A},
    {0x0D8C, 0x035A, 0x035C, K::Hal094V1A},     {0x0D8C, 0x035E, 0x035F, K::Hal094V1A},
    {0x388E, 0x41B3, 0x41B3, K::Hal094V1A},     {0x3837, 0x6003, 0x6003, K::Hal094V1A},
    {0x3654, 0x4255, 0x4255, K::Hal094V1A},     {0x3654, 0x0517, 0x0517, K::Hal094V1A},
    {0x260D, 0x2037, 0x2037, K::Hal094V1A},     {0x372E, 0x10BB, 0x10BB, K::Hal094V1A},
    {0x20F8, 0xA900, 0xA904, K::Hal094V1A},     {0x20F8, 0xA962, 0xA964, K::Hal094V1A},
    {0x046A, 0x01ED, 0x01ED, K::Hal094V1A},     {0x3142, 0x0666, 0x0666, K::Hal094V1A},
    {0x38B1, 0x3412, 0x3412, K::Hal094V1A},     {0x0502, 0x1309, 0x1309, K::Hal094V1A},
};

// Chips of the 093V1 family; every other one gets CHalAb093V1.
const UsbDeviceRow k093V1Devices[] = {
    {0x35BB, 0xB001, 0xB001, K::HalCalvane093V1},
    {0x35BB, 0xA006, 0xA069, K::HalJVR093V1WQK},
    {0x35BB, 0xB002, 0xB0C7, K::HalJVR093V1WQK},
};

// code, rule, HAL (or the default of a device table), devices, accepted register results,
// clears selective suspend, gated by the chip variant, the second variant's HAL
const ChipCodeRow kUac1ChipCodes[] = {
    {Code(u"AbR410", 6), Rule::RegisterCheckA, K::Hal352Q, nullptr, 0, USHORT(Accept(2) | Accept(4)), FALSE, FALSE,
     K::HalUAC10},
    {Code(u"AbS523", 6), Rule::RegisterCheckB, K::Hal352Q, nullptr, 0, Accept(2), TRUE, FALSE, K::HalUAC10},
    {Code(u"AbR461", 6), Rule::RegisterCheckB, K::Hal352Q, nullptr, 0, Accept(2), TRUE, FALSE, K::HalUAC10},
    {Code(u"AbR445", 6), Rule::ByDevice, K::HalUAC10, DEVICES(kR445Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbR412", 6), Rule::Create, K::Hal4M62, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbR464", 6), Rule::RegisterCopyCreate, K::Hal4M62, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbR472", 6), Rule::Create, K::Hal5H81, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbR476", 6), Rule::ByDevice, K::Hal5H83A, DEVICES(k5H83Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"Ab5H83-S", 8), Rule::Create, K::Hal5H83C, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"Ab5H83_Zt5H83-L", 15), Rule::Create, K::Hal5H83B, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbS521", 6), Rule::ByDevice, K::Hal4M31, DEVICES(kS521Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"AbS526", 6), Rule::Create, K::Hal5H84, nullptr, 0, 0, FALSE, TRUE, K::Hal5W72},
};

const ChipCodeRow kUac2ChipCodes[] = {
    {Code(u"2R58V1", 6), Rule::ByDevice, K::Hal2R58V1, DEVICES(k2R58V1Devices), 0, FALSE, FALSE, K::HalUAC10},
    {Code(u"2R58V2", 6), Rule::Create, K::Hal2R58V2, nullptr, 0, 0, FALSE, FALSE, K::HalUAC10},
};

// Register 0x1A of a chip whose row names two variants (only "AbS526": 5H84 or 5W72; a row
// naming one HAL does not read it): first value, last value, variant. A chip that reads 0x01
// is the second variant; every other value means the variant its row names first.
const ChipVariantRow kVariants[] = {
    {0x00, 0x00, ChipVariant::First},
    {0x01, 0x01, ChipVariant::Second},
    {0x02, 0xFF, ChipVariant::First},
};

// bInterfaceProtocol 0x00 is a UAC1 chip (string 80, else 50), 0x20 a UAC2 chip (string 50).
// Without strings the chip is asked for its family; none names one yet, so its vendor and
// product decide.
const UsbHalFactoryTables kTables = {
    ROWS(kFixedDevices),
    ControlInterfaceField::Protocol,
    0x00,
    0x20,
    80,
    50,
    50,
    ROWS(kUac1ChipCodes),
    ROWS(kUac2ChipCodes),
    ROWS(kVariants),
    {4, FALSE},
    TRUE,
    {nullptr, 0},
    ROWS(kNoCodeDevices),
    ROWS(k093V1Devices),
    FALSE,
};

}  // namespace

const UsbHalFactoryTables& UsbHalBuildTables() { return kTables; }
