// This build's HAL factory decision: every row of its code, 5H83 and string-less tables and the
// paths around them, against a scripted device.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "factory/UsbHalFactory.h"
#include "hal/ScriptedHalProbe.h"

namespace {

using haltest::OtherRequest;
using haltest::ProbeRequest;
using haltest::RegisterRead;
using haltest::ScriptedProbe;
using haltest::StringRead;

// Interface protocol values as the USB Audio Class defines them: 0x00 for UAC1 and 0x20 for UAC2.
// The table below also tries 0x10 and 0x30 to show that any other protocol fails unless the device
// is one the decision fixes by its IDs.
constexpr UCHAR kUac1 = 0x00;
constexpr UCHAR kUac2 = 0x20;
// The iInterface the first build goes by: this build must not look at it.
constexpr UCHAR kAnyInterfaceString = 7;

// Every test reaches the decision through this wrapper, so the interface string index is the same
// in every case. Any difference in outcome therefore comes from the protocol, the IDs, the tables
// and the probe's scripted answers.
NTSTATUS Decide(const UsbHalFactoryTables& tables, UCHAR protocol, USHORT vendor, USHORT product, ScriptedProbe& probe,
                UsbHalDecision* decision) {
    return DecideUsbHal(tables, {kAnyInterfaceString, protocol}, vendor, product, probe, decision);
}

// One expectation for the parameterized test. Strings maps a string index to the text the probe
// returns. An index left out is treated as unreadable; for example, "UAC2 string unreadable"
// scripts only string 80, so string 50 fails.
struct Case {
    const char* What;
    UCHAR Protocol;
    USHORT Vendor;
    USHORT Product;
    std::map<UCHAR, std::u16string> Strings;
    std::map<USHORT, UCHAR> Registers;  // vendor request 0 by wValue; absent ones fail
    NTSTATUS Status;
    // When Hal is null, only the status is checked; ClearsSelectiveSuspend is then not compared
    // either.
    const char* Hal;  // when the decision succeeds
    BOOLEAN ClearsSelectiveSuspend;
};

// A register 0x1A answer of 0x00. The two-variant AbS526 row maps it to its first HAL. Rows that
// name a single HAL ignore it, so it serves as a neutral answer.
const std::map<USHORT, UCHAR> kVariant = {{0x1A, 0x00}};

// Worked AbR410 keys, using the rule in the comment inside the table. With 0x20=0xFD, bit 1 is 0;
// with 0x1A=0xF8, (0xF8>>1)&7 gives 4, so the key is 4 and the result is CHal352Q. With 0x20=0x02,
// bit 1 is 1, which adds 8. Add 0x1A=0x04, whose bits give 2, and the key is 10, which fails. For
// AbS523, 0x5E (01011110) has bit 6 set and bits 7 and 0 clear, so it passes; 0x41, 0xC0 and 0x3E
// each break one of those conditions.
const Case kCases[] = {
    // Devices whatever their strings say.
    {"0BDA:8773 over its string", kUac1, 0x0BDA, 0x8773, {{80, u"AbR412"}}, kVariant, STATUS_SUCCESS, "CHalBrannoch094V1", FALSE},
    {"0BDA:8773 with any protocol", 0x30, 0x0BDA, 0x8773, {}, {}, STATUS_SUCCESS, "CHalBrannoch094V1", FALSE},
    {"3837:6046", kUac2, 0x3837, 0x6046, {{50, u"2R58V2"}}, {}, STATUS_SUCCESS, "CHal5H83D", FALSE},
    {"3837:6009", kUac1, 0x3837, 0x6009, {}, {}, STATUS_SUCCESS, "CHal5H83D", FALSE},
    // The protocol.
    {"protocol 0x10", 0x10, 1, 1, {{80, u"AbR412"}}, kVariant, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"protocol 0x30", 0x30, 1, 1, {{50, u"2R58V2"}}, {}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    // UAC2: string 50.
    {"UAC2 string unreadable", kUac2, 1, 1, {{80, u"2R58V2"}}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"UAC2 other string", kUac2, 1, 1, {{50, u"Headset"}}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"UAC2 code cut short", kUac2, 1, 1, {{50, u"2R58V"}}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"2R58V2", kUac2, 0x0D8C, 0x0326, {{50, u"2R58V2 headset"}}, {}, STATUS_SUCCESS, "CHal2R58V2", FALSE},
    {"2R58V1 on 0D8C:0326", kUac2, 0x0D8C, 0x0326, {{50, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalQTV2R58V1J48E", FALSE},
    {"2R58V1 on 36F9:D000", kUac2, 0x36F9, 0xD000, {{50, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalQTV2R58V1J48QUORA", FALSE},
    {"2R58V1 on 36F9:D001", kUac2, 0x36F9, 0xD001, {{50, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHal2R58V1", FALSE},
    {"2R58V1 on 260D:2019", kUac2, 0x260D, 0x2019, {{50, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalKZL2R58V1WQK", FALSE},
    {"a UAC1 code on a UAC2 chip", kUac2, 1, 1, {{50, u"AbR412"}}, kVariant, STATUS_SUCCESS, "CHalUAC20", FALSE},
    // UAC1: string 80, else 50.
    {"80 wins over 50", kUac1, 1, 1, {{80, u"AbR472"}, {50, u"AbR412"}}, kVariant, STATUS_SUCCESS, "CHal5H81", FALSE},
    {"50 when 80 is missing", kUac1, 1, 1, {{50, u"AbR412"}}, kVariant, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"unknown string", kUac1, 1, 1, {{80, u"Headset"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"the first build's code", kUac1, 1, 1, {{80, u"AbK4T6"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"code cut short", kUac1, 1, 1, {{80, u"AbR41"}}, kVariant, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"code in other case", kUac1, 1, 1, {{80, u"abR412"}}, kVariant, STATUS_SUCCESS, "CHalUAC10", FALSE},
    // AbR410: key = bit 1 of 0x20 x 8 + bits 1..3 of 0x1A.
    {"AbR410 key 2", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0x00}, {0x1A, 0x04}}, STATUS_SUCCESS, "CHal352Q", FALSE},
    {"AbR410 key 4", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0xFD}, {0x1A, 0xF8}}, STATUS_SUCCESS, "CHal352Q", FALSE},
    {"AbR410 key 8", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0x02}, {0x1A, 0x00}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR410 key 10", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0x02}, {0x1A, 0x04}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR410 key 3", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0x00}, {0x1A, 0x06}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR410 0x20 unreadable", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x1A, 0x04}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR410 0x1A unreadable", kUac1, 1, 1, {{80, u"AbR410"}}, {{0x20, 0x00}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    // AbS523 and AbR461: 0x1A bit 6 set, bits 7 and 0 clear.
    {"AbS523 0x40", kUac1, 1, 1, {{80, u"AbS523"}}, {{0x1A, 0x40}}, STATUS_SUCCESS, "CHal352Q", TRUE},
    {"AbS523 0x5E", kUac1, 1, 1, {{80, u"AbS523"}}, {{0x1A, 0x5E}}, STATUS_SUCCESS, "CHal352Q", TRUE},
    {"AbS523 0x41", kUac1, 1, 1, {{80, u"AbS523"}}, {{0x1A, 0x41}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbS523 0xC0", kUac1, 1, 1, {{80, u"AbS523"}}, {{0x1A, 0xC0}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbS523 0x3E", kUac1, 1, 1, {{80, u"AbS523"}}, {{0x1A, 0x3E}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbS523 unreadable", kUac1, 1, 1, {{80, u"AbS523"}}, {}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR461 0x40", kUac1, 1, 1, {{50, u"AbR461"}}, {{0x1A, 0x40}}, STATUS_SUCCESS, "CHal352Q", TRUE},
    {"AbR461 0xC1", kUac1, 1, 1, {{80, u"AbR461"}}, {{0x1A, 0xC1}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    // AbR445 by device.
    {"AbR445 on 0D8C:0334", kUac1, 0x0D8C, 0x0334, {{50, u"AbR445"}}, {}, STATUS_SUCCESS, "CHal094V1B", FALSE},
    {"AbR445 on 3837:6089", kUac1, 0x3837, 0x6089, {{80, u"AbR445"}}, {}, STATUS_SUCCESS, "CHal094V1A", FALSE},
    {"AbR445 on 1234:0334", kUac1, 0x1234, 0x0334, {{50, u"AbR445"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    // A row naming one HAL gets it whatever register 0x1A reads, unreadable too; only the row
    // with two variants reads it (below).
    {"AbR412", kUac1, 1, 1, {{80, u"AbR412"}}, {{0x1A, 0xFF}}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR412 unreadable", kUac1, 1, 1, {{80, u"AbR412"}}, {}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR464", kUac1, 1, 1, {{80, u"AbR464"}}, kVariant, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR464 unreadable", kUac1, 1, 1, {{80, u"AbR464"}}, {}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR472", kUac1, 1, 1, {{80, u"AbR472"}}, kVariant, STATUS_SUCCESS, "CHal5H81", FALSE},
    {"AbR472 unreadable", kUac1, 1, 1, {{80, u"AbR472"}}, {}, STATUS_SUCCESS, "CHal5H81", FALSE},
    {"Ab5H83-S", kUac1, 1, 1, {{80, u"Ab5H83-S2"}}, kVariant, STATUS_SUCCESS, "CHal5H83C", FALSE},
    {"Ab5H83-S unreadable", kUac1, 1, 1, {{80, u"Ab5H83-S"}}, {}, STATUS_SUCCESS, "CHal5H83C", FALSE},
    {"Lumbrisk through the hyphen's next letter", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-L"}}, kVariant, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"Lumbrisk whole", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-Lumbrisk"}}, kVariant, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"Lumbrisk with another letter", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-X"}}, kVariant, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"Lumbrisk up to the hyphen", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-"}}, kVariant, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"Lumbrisk unreadable", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-L"}}, {}, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"AbS521 on 0D8C:033F", kUac1, 0x0D8C, 0x033F, {{80, u"AbS521"}}, kVariant, STATUS_SUCCESS, "CHal4M31B", FALSE},
    {"AbS521 on 0D8C:0341", kUac1, 0x0D8C, 0x0341, {{80, u"AbS521"}}, kVariant, STATUS_SUCCESS, "CHal4M31A", FALSE},
    {"AbS521 elsewhere", kUac1, 0x0D8C, 0x0340, {{80, u"AbS521"}}, kVariant, STATUS_SUCCESS, "CHal4M31", FALSE},
    {"AbS521 unreadable", kUac1, 0x0D8C, 0x033F, {{80, u"AbS521"}}, {}, STATUS_SUCCESS, "CHal4M31B", FALSE},
    // The 5H84/5W72 row: 0x1A reading 0x01 is the second variant (the 5W72), every other value
    // the row's first; unreadable fails.
    {"AbS526", kUac1, 1, 1, {{80, u"AbS526"}}, kVariant, STATUS_SUCCESS, "CHal5H84", FALSE},
    {"AbS526 0x02", kUac1, 1, 1, {{80, u"AbS526"}}, {{0x1A, 0x02}}, STATUS_SUCCESS, "CHal5H84", FALSE},
    {"AbS526 second variant", kUac1, 1, 1, {{80, u"AbS526"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal5W72", FALSE},
    {"AbR412 reading 0x01", kUac1, 1, 1, {{80, u"AbR412"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR464 reading 0x01", kUac1, 1, 1, {{80, u"AbR464"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"AbR472 reading 0x01", kUac1, 1, 1, {{80, u"AbR472"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal5H81", FALSE},
    {"AbR476 reading 0x01", kUac1, 0x36F9, 0xC001, {{80, u"AbR476"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal5H83F", FALSE},
    {"Ab5H83-S reading 0x01", kUac1, 1, 1, {{80, u"Ab5H83-S"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal5H83C", FALSE},
    {"Lumbrisk reading 0x01", kUac1, 1, 1, {{80, u"Ab5H83_Zt5H83-L"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"AbS521 reading 0x01", kUac1, 0x0D8C, 0x0341, {{80, u"AbS521"}}, {{0x1A, 0x01}}, STATUS_SUCCESS, "CHal4M31A", FALSE},
    {"AbS526 unreadable", kUac1, 1, 1, {{80, u"AbS526"}}, {}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"AbR476 unreadable", kUac1, 0x36F9, 0xC001, {{80, u"AbR476"}}, {}, STATUS_SUCCESS, "CHal5H83F", FALSE},
    // Without strings no chip names its family yet: the vendor and product decide.
    {"no string 0D8C:0333", kUac1, 0x0D8C, 0x0333, {}, kVariant, STATUS_SUCCESS, "CHalDuvik094V1", FALSE},
    {"no string 0D8C:0333, 0x1A unreadable", kUac1, 0x0D8C, 0x0333, {}, {}, STATUS_SUCCESS, "CHalDuvik094V1", FALSE},
    {"no string 20F8:A905", kUac1, 0x20F8, 0xA905, {}, kVariant, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"no string 35BB:B001 is no 093V1 chip unnamed", kUac1, 0x35BB, 0xB001, {}, kVariant, STATUS_UNSUCCESSFUL, nullptr, FALSE},
};

// AbR476: the 5H83 table, every row of it.
struct DeviceHal {
    USHORT Vendor;
    USHORT Product;
    // A null Hal marks IDs the table must not match. AllCases turns such a row into a case
    // expecting STATUS_UNSUCCESSFUL.
    const char* Hal;
};
// Each row runs with string 80 "AbR476" and register 0x1A at 0x00. The kCases row "AbR476
// unreadable" shows this family needs no register read.
const DeviceHal k5H83Rows[] = {
    {0x36F9, 0xC001, "CHal5H83F"}, {0x4C4A, 0x4155, "CHal5H83E"}, {0x0D8C, 0x0337, "CHal5H83D"},
    {0x0D8C, 0x033B, "CHal5H83D"}, {0x0A12, 0x4007, "CHal5H83D"}, {0x373B, 0x107C, "CHal5H83D"},
    {0x373B, 0x1091, "CHal5H83D"}, {0x291D, 0x385D, "CHal5H83D"}, {0x41E4, 0x3402, "CHal5H83D"},
    {0x41E4, 0x3502, "CHal5H83D"}, {0x41E4, 0x3201, "CHal5H83D"}, {0x41E4, 0x3202, "CHal5H83D"},
    {0x2B0D, 0x0168, "CHal5H83D"}, {0x3837, 0x6045, "CHal5H83D"}, {0x3837, 0x6047, "CHal5H83D"},
    {0x3837, 0x600A, "CHal5H83D"}, {0x0C26, 0x0E22, "CHal5H83D"}, {0x38A6, 0x0001, "CHal5H83D"},
    {0x38A6, 0x0002, "CHal5H83D"}, {0x36F9, 0xC002, "CHal5H83A"}, {0x41E4, 0x3302, "CHal5H83A"},
    {0x3837, 0x6046, "CHal5H83D"},  // a fixed device before its string
    {0x1234, 0x5678, "CHal5H83A"},
};

// Without strings: every row of the table, its range ends, and one past them.
const DeviceHal kStringlessRows[] = {
    {0x0D8C, 0x0333, "CHalDuvik094V1"}, {0x3837, 0x6089, "CHal094V1C"}, {0x3837, 0x60C4, "CHal094V1C"},
    {0x4C4A, 0x1101, "CHal094V1D"},     {0x4C4A, 0x1102, "CHal094V1D"}, {0x4C4A, 0x4255, "CHal094V1A"},
    {0x0E6A, 0x0110, "CHal094V1A"},     {0x0D8C, 0x0334, "CHal094V1A"}, {0x0D8C, 0x0354, "CHal094V1A"},
    {0x0D8C, 0x035A, "CHal094V1A"},     {0x0D8C, 0x035B, "CHal094V1A"}, {0x0D8C, 0x035C, "CHal094V1A"},
    {0x0D8C, 0x035E, "CHal094V1A"},     {0x0D8C, 0x035F, "CHal094V1A"}, {0x388E, 0x41B3, "CHal094V1A"},
    {0x3837, 0x6003, "CHal094V1A"},     {0x3654, 0x4255, "CHal094V1A"}, {0x3654, 0x0517, "CHal094V1A"},
    {0x260D, 0x2037, "CHal094V1A"},     {0x372E, 0x10BB, "CHal094V1A"}, {0x20F8, 0xA900, "CHal094V1A"},
    {0x20F8, 0xA904, "CHal094V1A"},     {0x20F8, 0xA962, "CHal094V1A"}, {0x20F8, 0xA963, "CHal094V1A"},
    {0x20F8, 0xA964, "CHal094V1A"},     {0x046A, 0x01ED, "CHal094V1A"}, {0x3142, 0x0666, "CHal094V1A"},
    {0x38B1, 0x3412, "CHal094V1A"},     {0x0502, 0x1309, "CHal094V1A"}, {0x0D8C, 0x035D, nullptr},
    {0x0D8C, 0x0360, nullptr},          {0x4C4A, 0x1103, nullptr},      {0x20F8, 0xA905, nullptr},
    {0x20F8, 0xA965, nullptr},          {0x3837, 0x6004, nullptr},
};

// kCases comes first, followed by one case per 5H83 row and one per string-less row. All generated
// cases expect no selective-suspend clearing.
std::vector<Case> AllCases() {
    std::vector<Case> cases(std::begin(kCases), std::end(kCases));
    for (const DeviceHal& row : k5H83Rows) {
        cases.push_back({"AbR476 table", kUac1, row.Vendor, row.Product, {{80, u"AbR476"}}, kVariant, STATUS_SUCCESS,
                         row.Hal, FALSE});
    }
    // These string-less rows list the table's devices, the products at the ends of its ranges, and
    // the products just past them. An expected failure here means the IDs alone must not select a
    // HAL.
    for (const DeviceHal& row : kStringlessRows) {
        cases.push_back({"no string", kUac1, row.Vendor, row.Product, {}, kVariant,
                         row.Hal != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL, row.Hal, FALSE});
    }
    return cases;
}

// The fixture holds no state; each parameter carries everything a run needs.
class SecondBuildHalFactory : public ::testing::TestWithParam<Case> {};

TEST_P(SecondBuildHalFactory, ChoosesTheRowsHalOrFails) {
    const Case& c = GetParam();
    // std::to_string prints the IDs in decimal. For example, 0x0D8C:0x0333 appears in the trace as
    // 3468:819.
    SCOPED_TRACE(std::string(c.What) + " " + std::to_string(c.Vendor) + ":" + std::to_string(c.Product));
    ScriptedProbe probe;
    probe.Strings = c.Strings;
    // Each scripted register answers with exactly one byte. An empty answer counts as a failed
    // read (see AnEmptyRegisterAnswerIsAFailedRead), so this loop never scripts one.
    for (const auto& [value, byte] : c.Registers) probe.Registers[value] = {byte};
    UsbHalDecision decision{};
    // ASSERT stops the case on a wrong status, before decision.Hal is read; the HAL field has no
    // expected value after a failed decision.
    ASSERT_EQ(Decide(UsbHalBuildTables(), c.Protocol, c.Vendor, c.Product, probe, &decision), c.Status);
    if (c.Hal != nullptr) {
        EXPECT_STREQ(UsbHalClass(decision.Hal).Name, c.Hal);
        EXPECT_EQ(decision.ClearSelectiveSuspend, c.ClearsSelectiveSuspend);
    }
}

// ValuesIn copies the vector AllCases builds. Google Test names each instance by its index, so the
// SCOPED_TRACE text is what tells failing rows apart.
INSTANTIATE_TEST_SUITE_P(Rows, SecondBuildHalFactory, ::testing::ValuesIn(AllCases()));

// The requests each path sends, in order: strings 80 then 50 for UAC1, 50 for UAC2, register
// 0x1A for the two-variant row or a string-less chip, and the register block dance of AbR464.
TEST(SecondBuildHalFactoryRequests, SendsTheRequestsOfItsPathInOrder) {
    // Requests is the probe's entire expected log for one path, compared in order.
    struct Sequence {
        const char* What;
        UCHAR Protocol;
        std::map<UCHAR, std::u16string> Strings;
        std::vector<ProbeRequest> Requests;
    };
    // Per its address, the block read is request 0x90 with wValue 0, unlike the variant read,
    // which is request 0 with wValue 0x1A. The write that follows carries an empty data vector.
    const ProbeRequest blockRead = RegisterRead(0x90, 0);
    const ProbeRequest blockWrite = {ProbeRequest::Write, 0x91, 0, 0x100, {}};
    // Every sequence runs as 0D8C:0333. Thanks to that string-less table entry, "UAC1 without
    // strings" gets past both failed string reads and then reads 0x1A. "UAC2" scripts only string
    // 80 yet asks only for 50. "UAC1 string 50" finds an unknown text and reads no register.
    const Sequence sequences[] = {
        {"UAC1 string 80", kUac1, {{80, u"AbS526"}}, {StringRead(80), RegisterRead(0, 0x1A)}},
        {"a row naming one HAL reads no variant", kUac1, {{80, u"AbR472"}}, {StringRead(80)}},
        {"UAC1 string 50", kUac1, {{50, u"Headset"}}, {StringRead(80), StringRead(50)}},
        {"UAC1 without strings", kUac1, {}, {StringRead(80), StringRead(50), RegisterRead(0, 0x1A)}},
        {"UAC2", kUac2, {{80, u"2R58V1"}}, {StringRead(50)}},
        {"AbR410", kUac1, {{80, u"AbR410"}}, {StringRead(80), RegisterRead(0, 0x20), RegisterRead(0, 0x1A)}},
        {"AbR464", kUac1, {{80, u"AbR464"}}, {StringRead(80), blockRead, blockWrite, blockRead}},
    };
    for (const Sequence& s : sequences) {
        SCOPED_TRACE(s.What);
        ScriptedProbe probe;
        probe.Strings = s.Strings;
        // Every sequence gets the same register answers, so only the path decides which ones are
        // requested. 0x1A=0x04 with 0x20=0x00 gives AbR410 key 2, and the block answers four
        // bytes.
        probe.Registers = {{0x1A, {0x04}}, {0x20, {0x00}}, {OtherRequest(0x90), {1, 2, 3, 4}}};
        UsbHalDecision decision{};
        // The status is ignored here, because only the order of requests is under test.
        Decide(UsbHalBuildTables(), s.Protocol, 0x0D8C, 0x0333, probe, &decision);
        // The whole log is compared, so an extra request, a missing one, or two swapped requests
        // all fail the sequence.
        EXPECT_EQ(probe.Log, s.Requests);
    }
}

// AbR464's block is read as 4 bytes, and request 0x91 carries none of them; its failures only
// trace.
TEST(SecondBuildHalFactoryRequests, RegisterBlockReadsFourBytesAndSendsNoData) {
    // In the unreadable run, the probe has no answer for the block request. The outcome must still
    // be CHal4M62 with one write sent, so a failed block read neither stops the write nor changes
    // the HAL.
    for (const bool readable : {true, false}) {
        SCOPED_TRACE(readable);
        ScriptedProbe probe;
        probe.Strings = {{80, u"AbR464"}};
        probe.Registers = {{0x1A, {0x00}}};
        // The readable run offers five bytes, one more than the block's size.
        if (readable) probe.Registers[OtherRequest(0x90)] = {1, 2, 3, 4, 5};
        UsbHalDecision decision{};
        ASSERT_EQ(Decide(UsbHalBuildTables(), kUac1, 1, 1, probe, &decision), STATUS_SUCCESS);
        EXPECT_STREQ(UsbHalClass(decision.Hal).Name, "CHal4M62");
        // Exactly one write in both runs: the second block read sends nothing further.
        ASSERT_EQ(probe.Writes().size(), 1u);
        EXPECT_TRUE(probe.Writes()[0].Bytes.empty());
    }
}

// A read that succeeds but moves no byte has read nothing: no variant, no family.
TEST(SecondBuildHalFactoryRequests, AnEmptyRegisterAnswerIsAFailedRead) {
    ScriptedProbe probe;
    probe.Strings = {{80, u"AbS526"}};
    // A scripted but empty answer for 0x1A. kCases shows the same row failing with no answer at
    // all, so both forms of failed read must behave alike.
    probe.Registers = {{0x1A, {}}};
    UsbHalDecision decision{};
    EXPECT_EQ(Decide(UsbHalBuildTables(), kUac1, 1, 1, probe, &decision), STATUS_UNSUCCESSFUL);
}

// The variant and family tables as a later chip will fill them: the rows' second HALs, the
// values no row lists, and string-less chips that name their family.
TEST(SecondBuildHalFactoryTables, VariantAndFamilyTablesSteerTheDecision) {
    // The variant ranges leave 0x40 to 0x7F uncovered, and the family ranges name 0x10 to 0x1F and
    // 0x20 to 0x2F. Values outside these ranges test the fallbacks.
    const ChipVariantRow variants[] = {{0x00, 0x3F, ChipVariant::First}, {0x80, 0xFF, ChipVariant::Second}};
    const ChipFamilyRow families[] = {{0x10, 0x1F, ChipFamily::Ab093V1}, {0x20, 0x2F, ChipFamily::Other}};
    // Only the variant and family spans are replaced (pointer plus row count 2). All other build
    // tables stay as shipped, so the device and 5H83 tables still apply.
    UsbHalFactoryTables tables = UsbHalBuildTables();
    tables.Variants = {variants, 2};
    tables.Families = {families, 2};
    struct Row {
        const char* What;
        std::map<UCHAR, std::u16string> Strings;
        USHORT Vendor;
        USHORT Product;
        UCHAR Register;
        NTSTATUS Status;
        const char* Hal;
    };
    // Range ends: 0x3F is the top of the first variant range and 0x80 the bottom of the second,
    // while 0x40 is in no range, so AbS526 falls back to CHalUAC10. Family 0x10 on 0D8C:0333
    // overrides the device table's CHalDuvik094V1. Family 0x20 ("Other") fails. Family 0x30 is in
    // no range and leaves the device table in charge.
    const Row rows[] = {
        {"AbS526 first variant", {{80, u"AbS526"}}, 1, 1, 0x3F, STATUS_SUCCESS, "CHal5H84"},
        {"AbS526 second variant", {{80, u"AbS526"}}, 1, 1, 0x80, STATUS_SUCCESS, "CHal5W72"},
        {"AbS526 no variant", {{80, u"AbS526"}}, 1, 1, 0x40, STATUS_SUCCESS, "CHalUAC10"},
        {"AbR412 names one HAL whatever the register", {{80, u"AbR412"}}, 1, 1, 0x80, STATUS_SUCCESS, "CHal4M62"},
        {"AbR476 likewise", {{80, u"AbR476"}}, 0x36F9, 0xC001, 0x7F, STATUS_SUCCESS, "CHal5H83F"},
        {"093V1 35BB:B001", {}, 0x35BB, 0xB001, 0x10, STATUS_SUCCESS, "CHalCalvane093V1"},
        {"093V1 35BB:A069", {}, 0x35BB, 0xA069, 0x1F, STATUS_SUCCESS, "CHalJVR093V1WQK"},
        {"093V1 35BB:B0C7", {}, 0x35BB, 0xB0C7, 0x1F, STATUS_SUCCESS, "CHalJVR093V1WQK"},
        {"093V1 35BB:B0C8", {}, 0x35BB, 0xB0C8, 0x1F, STATUS_SUCCESS, "CHalAb093V1"},
        {"093V1 over the device table", {}, 0x0D8C, 0x0333, 0x10, STATUS_SUCCESS, "CHalAb093V1"},
        {"another family", {}, 0x0D8C, 0x0333, 0x20, STATUS_UNSUCCESSFUL, nullptr},
        {"unnamed family", {}, 0x0D8C, 0x0333, 0x30, STATUS_SUCCESS, "CHalDuvik094V1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ScriptedProbe probe;
        probe.Strings = row.Strings;
        // Every row scripts a single byte for 0x1A, and string-less rows need it to name a family.
        probe.Registers = {{0x1A, {row.Register}}};
        UsbHalDecision decision{};
        ASSERT_EQ(Decide(tables, kUac1, row.Vendor, row.Product, probe, &decision), row.Status);
        if (row.Hal != nullptr) {
          EXPECT_STREQ(UsbHalClass(decision.Hal).Name, row.Hal);
        }
    }
}

// Only what the device sent counts: a short or malformed answer to string 80 is no string, and
// a text cut inside the code does not match.
TEST(SecondBuildHalFactoryStrings, ComparesOnlyWithinTheAnswer) {
    // Bytes is the raw descriptor the probe returns for string 80: bLength, descriptor type 3,
    // then UTF-16LE code units.
    struct Answer {
        const char* What;
        std::vector<UCHAR> Bytes;
        const char* Hal;
    };
    // When bLength is 12 on a 14-byte answer, the text holds (12-2)/2 = 5 units, "AbR47". That is
    // a valid string matching no code, so the result is CHalUAC10 and string 50 is never
    // consulted. A bLength of 14 with only 12 bytes, a descriptor type of 2, or an empty answer
    // each count as no string, so string 50 "AbR412" decides instead.
    const Answer answers[] = {
        {"whole", {14, 3, 'A', 0, 'b', 0, 'R', 0, '4', 0, '7', 0, '2', 0}, "CHal5H81"},
        {"bLength past the bytes sent", {14, 3, 'A', 0, 'b', 0, 'R', 0, '4', 0, '7', 0}, "CHal4M62"},
        {"bLength cuts the code", {12, 3, 'A', 0, 'b', 0, 'R', 0, '4', 0, '7', 0, '2', 0}, "CHalUAC10"},
        {"not a string", {14, 2, 'A', 0, 'b', 0, 'R', 0, '4', 0, '7', 0, '2', 0}, "CHal4M62"},
        {"nothing sent", {}, "CHal4M62"},
    };
    for (const Answer& a : answers) {
        SCOPED_TRACE(a.What);
        ScriptedProbe probe;
        probe.RawStrings = {{80, a.Bytes}};
        probe.Strings = {{50, u"AbR412"}};
        // Register 0x1A is answered so that the register read cannot be the reason any answer
        // fails.
        probe.Registers = {{0x1A, {0x00}}};
        UsbHalDecision decision{};
        // Every answer must still succeed; only the chosen class differs, which puts all the
        // variation on how string 80 is judged.
        ASSERT_EQ(Decide(UsbHalBuildTables(), kUac1, 1, 1, probe, &decision), STATUS_SUCCESS);
        EXPECT_STREQ(UsbHalClass(decision.Hal).Name, a.Hal);
    }
}

// With NoStringBuffer set, the decision fails with STATUS_INSUFFICIENT_RESOURCES under both
// protocols.
TEST(SecondBuildHalFactoryStrings, NoBufferForTheStringFailsTheDecision) {
    for (const UCHAR protocol : {kUac1, kUac2}) {
        SCOPED_TRACE(protocol);
        ScriptedProbe probe;
        probe.NoStringBuffer = true;
        UsbHalDecision decision{};
        EXPECT_EQ(Decide(UsbHalBuildTables(), protocol, 0x0D8C, 0x0333, probe, &decision),
                  STATUS_INSUFFICIENT_RESOURCES);
        // The log holds a single entry, so a buffer failure stops the decision outright. It must
        // not go on to string 50, to a register read, or to the device table.
        EXPECT_EQ(probe.Log.size(), 1u);
    }
}

}  // namespace
