// The first build's HAL factory decision, row by row, against a scripted device. The tables are
// the first build's in both test programs.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "FirstBuildOnly.h"
#include "factory/UsbHalFactory.h"
#include "hal/ScriptedHalProbe.h"

namespace {

// The first build tells the chip kind by the Audio Control iInterface.
NTSTATUS Decide(UCHAR AcString, USHORT Vendor, USHORT Product, UsbHalProbeAccess& Access, UsbHalDecision* Decision) {
    // Passes the first build's tables and a key whose first field is the Audio Control iInterface
    // index and whose second is zero. The decision may read strings and registers through Access.
    return DecideUsbHal(UsbHalFirstBuildTables, {AcString, 0}, Vendor, Product, Access, Decision);
}

using haltest::OtherRequest;
using haltest::ScriptedProbe;

// One table row. Strings maps string descriptor indices to the probe's answers, and Registers maps
// a probe read value to a one-byte answer; any read not in these maps fails. Hal and
// ClearsSelectiveSuspend are checked only when Hal is non-null.
struct DecisionCase {
    const char* What;
    UCHAR AcString;
    USHORT Vendor;
    USHORT Product;
    std::map<UCHAR, std::u16string> Strings;
    std::map<USHORT, UCHAR> Registers;
    NTSTATUS Status;
    const char* Hal;  // class name, when the decision succeeds
    BOOLEAN ClearsSelectiveSuspend;
};

// A 7J17 code given as raw UTF-16 units rather than text, so the row shows that matching compares
// units.
const std::u16string k7J17Code = {0x000B, 0x0005, 0x0050, u'x'};

// The rows show the decision's order. A fixed vendor and product pair wins over any string. With
// AcString 0, index 0x50 is read first and 0x32 only when 0x50 fails. AcString 32 reads 0x20, and
// any other AcString fails. A code matches only when the whole code is present. Some chips then
// need a vendor and product check or a register check, and only certain register results are
// accepted. Unknown strings fall back to CHalUAC10 or CHalUAC20.
const DecisionCase kCases[] = {
    {"fixed device wins over its string", 0, 0x0BDA, 0x8773, {{0x50, u"7J14"}}, {}, STATUS_SUCCESS, "CHalBrannoch094V1", FALSE},
    {"fixed device with a UAC2 string", 32, 0x0BDA, 0x8773, {{0x20, u"2R58V2"}}, {}, STATUS_SUCCESS, "CHalBrannoch094V1", FALSE},
    {"7J17 code units", 0, 0x1111, 0x2222, {{0x50, k7J17Code}}, {}, STATUS_SUCCESS, "CHal7J17", FALSE},
    {"second string slot when the first is missing", 0, 0x1111, 0x2222, {{0x32, u"7J14 rev"}}, {}, STATUS_SUCCESS, "CHal7J14", FALSE},
    {"first slot wins over the second", 0, 0x1111, 0x2222, {{0x50, u"7J29"}, {0x32, u"7J14"}}, {}, STATUS_SUCCESS, "CHal7J29", FALSE},
    {"code shorter than its compare fails to match", 0, 0x1111, 0x2222, {{0x50, u"7J1"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"K4R9D check A gives 2", 0, 1, 1, {{0x50, u"AbK4R9D"}}, {{0x20, 0x00}, {0x1A, 0x04}}, STATUS_SUCCESS, "CHal352Q", FALSE},
    {"K4R9D check A gives 4", 0, 1, 1, {{0x50, u"AbK4R9D"}}, {{0x20, 0x00}, {0x1A, 0x08}}, STATUS_SUCCESS, "CHal352Q", FALSE},
    {"K4R9D check A gives 3", 0, 1, 1, {{0x50, u"AbK4R9D"}}, {{0x20, 0x00}, {0x1A, 0x06}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"K4R9D check A gives 10", 0, 1, 1, {{0x50, u"AbK4R9D"}}, {{0x20, 0x02}, {0x1A, 0x04}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"K4R9D register read fails", 0, 1, 1, {{0x50, u"AbK4R9D"}}, {{0x20, 0x00}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"K7V5 check B gives 2", 0, 1, 1, {{0x50, u"AbK7V5"}}, {{0x1A, 0x40}}, STATUS_SUCCESS, "CHal352T", TRUE},
    {"K7V5 check B gives 3", 0, 1, 1, {{0x50, u"AbK7V5"}}, {{0x1A, 0x41}}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
    {"K4W2 check B gives 2", 0, 1, 1, {{0x50, u"AbK4W2"}}, {{0x1A, 0x5E}}, STATUS_SUCCESS, "CHal352Q", TRUE},
    {"K4N8 on 0D8C:0334", 0, 0x0D8C, 0x0334, {{0x50, u"AbK4N8"}}, {}, STATUS_SUCCESS, "CHal094V1", FALSE},
    {"K4N8 on 3837:6089", 0, 0x3837, 0x6089, {{0x50, u"AbK4N8"}}, {}, STATUS_SUCCESS, "CHal094V1C", FALSE},
    {"K4N8 elsewhere is generic", 0, 0x3837, 0x608A, {{0x50, u"AbK4N8"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"K4T6", 0, 1, 1, {{0x50, u"AbK4T6"}}, {}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"K4P3 copies registers first", 0, 1, 1, {{0x50, u"AbK4P3"}}, {{0x00, 0x5A}}, STATUS_SUCCESS, "CHal4M62", FALSE},
    {"K4H5", 0, 1, 1, {{0x50, u"AbK4H5"}}, {}, STATUS_SUCCESS, "CHal5H81", FALSE},
    {"K4J7 on 41E4:3502", 0, 0x41E4, 0x3502, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"K4J7 on 41E4:3302", 0, 0x41E4, 0x3302, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83", FALSE},
    {"K4J7 on 36F9:C001", 0, 0x36F9, 0xC001, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83F", FALSE},
    {"K4J7 on 36F9:C002", 0, 0x36F9, 0xC002, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83", FALSE},
    {"K4J7 on 4C4A:4155", 0, 0x4C4A, 0x4155, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83E", FALSE},
    {"K4J7 on 38A6:0002", 0, 0x38A6, 0x0002, {{0x50, u"AbK4J7"}}, {}, STATUS_SUCCESS, "CHal5H83B", FALSE},
    {"5H83 short code", 0, 1, 1, {{0x50, u"Ab5H83-S"}}, {}, STATUS_SUCCESS, "CHal5H83D", FALSE},
    {"5H83 long code", 0, 1, 1, {{0x50, u"Ab5H83_Vellimorn!"}}, {}, STATUS_SUCCESS, "CHal5H83C", FALSE},
    {"5H83 long code cut short", 0, 1, 1, {{0x50, u"Ab5H83_Vellimor"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"K7C3 on 0D8C:033F", 0, 0x0D8C, 0x033F, {{0x50, u"AbK7C3"}}, {}, STATUS_SUCCESS, "CHal4M31C", FALSE},
    {"K7C3 on 0D8C:0341", 0, 0x0D8C, 0x0341, {{0x50, u"AbK7C3"}}, {}, STATUS_SUCCESS, "CHal4M31B", FALSE},
    {"K7C3 elsewhere", 0, 0x0D8C, 0x0340, {{0x50, u"AbK7C3"}}, {}, STATUS_SUCCESS, "CHal4M31", FALSE},
    {"K7M9", 0, 1, 1, {{0x50, u"AbK7M9"}}, {}, STATUS_SUCCESS, "CHal5H84", FALSE},
    {"unknown string is generic UAC1", 0, 1, 1, {{0x50, u"Headset"}}, {}, STATUS_SUCCESS, "CHalUAC10", FALSE},
    {"no string 4C4A:1102", 0, 0x4C4A, 0x1102, {}, {}, STATUS_SUCCESS, "CHal094V1D", FALSE},
    {"no string 20F8:A903", 0, 0x20F8, 0xA903, {}, {}, STATUS_SUCCESS, "CHal094V1C", FALSE},
    {"no string 20F8:A905", 0, 0x20F8, 0xA905, {}, {}, STATUS_SUCCESS, "CHalAb093V1", FALSE},
    {"no string 0D8C:0333", 0, 0x0D8C, 0x0333, {}, {}, STATUS_SUCCESS, "CHalDuvik094V1", FALSE},
    {"no string 3837:60C4", 0, 0x3837, 0x60C4, {}, {}, STATUS_SUCCESS, "CHal094V1B", FALSE},
    {"no string 35BB:B001", 0, 0x35BB, 0xB001, {}, {}, STATUS_SUCCESS, "CHalCalvane093V1", FALSE},
    {"no string 35BB:A006", 0, 0x35BB, 0xA006, {}, {}, STATUS_SUCCESS, "CHalJVR093V1WQK", FALSE},
    {"no string 35BB:B0C7", 0, 0x35BB, 0xB0C7, {}, {}, STATUS_SUCCESS, "CHalJVR093V1WQK", FALSE},
    {"no string 35BB:B0C8", 0, 0x35BB, 0xB0C8, {}, {}, STATUS_SUCCESS, "CHalAb093V1", FALSE},
    {"UAC2 string unreadable", 32, 1, 1, {}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"2R58V1 on 0D8C:0326", 32, 0x0D8C, 0x0326, {{0x20, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalQTV2R58V1J48E", FALSE},
    {"2R58V1 on 36F9:D000", 32, 0x36F9, 0xD000, {{0x20, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalQTV2R58V1J48QUORA", FALSE},
    {"2R58V1 on 36F9:D001", 32, 0x36F9, 0xD001, {{0x20, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHal2R58V1", FALSE},
    {"2R58V1 on 260D:2019", 32, 0x260D, 0x2019, {{0x20, u"2R58V1"}}, {}, STATUS_SUCCESS, "CHalKZL2R58V1WQK", FALSE},
    {"2R58V2 anywhere", 32, 0x0D8C, 0x0326, {{0x20, u"2R58V2"}}, {}, STATUS_SUCCESS, "CHal2R58V2", FALSE},
    {"other UAC2 string", 32, 1, 1, {{0x20, u"Headset"}}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"UAC1 code on the UAC2 slot is not a chip", 32, 1, 1, {{0x20, u"7J14"}}, {}, STATUS_SUCCESS, "CHalUAC20", FALSE},
    {"other control interface string", 5, 1, 1, {{0x50, u"7J14"}}, {}, STATUS_UNSUCCESSFUL, nullptr, FALSE},
};

// Parameterised over kCases by the instantiation below, so each row runs and fails on its own.
class HalFactoryDecision : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(HalFactoryDecision, ChoosesTheRowsHal) {
    const DecisionCase& c = GetParam();
    ScriptedProbe probe;
    probe.Strings = c.Strings;
    // Each scripted register answers with exactly one byte.
    for (const auto& [value, byte] : c.Registers) probe.Registers[value] = {byte};
    UsbHalDecision decision{};
    NTSTATUS status = Decide(c.AcString, c.Vendor, c.Product, probe, &decision);
    ASSERT_EQ(status, c.Status) << c.What;
    // Failing rows carry a null Hal, so for them only the status is compared.
    if (c.Hal != nullptr) {
        EXPECT_STREQ(UsbHalClass(decision.Hal).Name, c.Hal) << c.What;
        EXPECT_EQ(decision.ClearSelectiveSuspend, c.ClearsSelectiveSuspend) << c.What;
    }
}

// gtest names each generated test Rows/HalFactoryDecision.ChoosesTheRowsHal/N, where N is the
// row's position in kCases.
INSTANTIATE_TEST_SUITE_P(Rows, HalFactoryDecision, ::testing::ValuesIn(kCases));

// The K4P3 path reads four bytes with request 0x90 but writes back only the first. That gives one
// write with request 0x91 and index 0x100, carrying 0x5A.
TEST(HalFactoryDecisionRegisters, CopyWritesBackTheByteReadOnly) {
    ScriptedProbe probe;
    probe.Strings = {{0x50, u"AbK4P3"}};
    probe.Registers = {{OtherRequest(0x90), {0x5A, 0x11, 0x22, 0x33}}};
    UsbHalDecision decision{};
    ASSERT_EQ(Decide(0, 1, 1, probe, &decision), STATUS_SUCCESS);
    ASSERT_EQ(probe.Writes().size(), 1u);
    EXPECT_EQ(probe.Writes()[0].Request, 0x91);
    EXPECT_EQ(probe.Writes()[0].Index, 0x100);
    EXPECT_EQ(probe.Writes()[0].Bytes, std::vector<UCHAR>{0x5A});
}

// With no register scripted the copy read fails and no write follows. The chip is still chosen as
// CHal4M62.
TEST(HalFactoryDecisionRegisters, FailedCopyReadSendsNothingAndStillChoosesTheChip) {
    ScriptedProbe probe;
    probe.Strings = {{0x50, u"AbK4P3"}};
    UsbHalDecision decision{};
    ASSERT_EQ(Decide(0, 1, 1, probe, &decision), STATUS_SUCCESS);
    EXPECT_TRUE(probe.Writes().empty());
    EXPECT_STREQ(UsbHalClass(decision.Hal).Name, "CHal4M62");
}

// Index 0x50 answers, so index 0x32 is never read and the probe records exactly one string read.
TEST(HalFactoryDecisionStrings, ReadsTheSecondSlotOnlyWhenTheFirstFails) {
    ScriptedProbe probe;
    probe.Strings = {{0x50, u"7J29"}};
    UsbHalDecision decision{};
    ASSERT_EQ(Decide(0, 1, 1, probe, &decision), STATUS_SUCCESS);
    EXPECT_EQ(probe.StringReads(), std::vector<UCHAR>{0x50});
}

// Without a buffer the string is unknown, not absent: the rows for devices without a string
// must not decide.
TEST(HalFactoryDecisionStrings, NoBufferForTheStringFailsTheDecision) {
    // Runs for both the UAC1 and UAC2 Audio Control strings with IDs 0x4C4A:0x1102, whose
    // no-string row selects CHal094V1D. A missing buffer must instead fail with
    // STATUS_INSUFFICIENT_RESOURCES after the single attempted read.
    for (const UCHAR acString : {UCHAR(0), UCHAR(32)}) {
        SCOPED_TRACE(acString);
        ScriptedProbe probe;
        probe.NoStringBuffer = true;
        UsbHalDecision decision{};
        EXPECT_EQ(Decide(acString, 0x4C4A, 0x1102, probe, &decision), STATUS_INSUFFICIENT_RESOURCES);
        EXPECT_EQ(probe.StringReads().size(), 1u);
    }
}

// A raw string descriptor answer, the byte count reported as received, and the expected status and
// UTF-16 unit count.
struct StringAnswer {
    const char* What;
    std::vector<UCHAR> Bytes;
    ULONG Received;
    NTSTATUS Status;
    ULONG Units;
};

TEST(ChipIdString, UsesOnlyValidatedBytesOfTheAnswer) {
    // A descriptor counts only when bLength fits within what was received and the type byte is 3;
    // a bLength of 1 fails. Its units are (bLength - 2) / 2, so bLength 6 gives 2 and bLength 5
    // gives 1. Every failing row expects Count 0.
    const StringAnswer answers[] = {
        {"well formed", {6, 3, '7', 0, 'J', 0}, 6, STATUS_SUCCESS, 2},
        {"bLength beyond what was received", {10, 3, '7', 0, 'J', 0}, 6, STATUS_UNSUCCESSFUL, 0},
        {"not a string descriptor", {6, 2, '7', 0, 'J', 0}, 6, STATUS_UNSUCCESSFUL, 0},
        {"bLength 1", {1, 3}, 2, STATUS_UNSUCCESSFUL, 0},
        {"odd bLength ignores the half unit", {5, 3, '7', 0, 'J'}, 5, STATUS_SUCCESS, 1},
        {"nothing received", {0, 0}, 0, STATUS_UNSUCCESSFUL, 0},
    };
    for (const StringAnswer& a : answers) {
        ChipIdString id;
        EXPECT_EQ(ChipIdStringFromDescriptor(a.Bytes.data(), a.Received, &id), a.Status) << a.What;
        EXPECT_EQ(id.Count, a.Units) << a.What;
    }
}

TEST(HalFactoryClasses, TableIsIndexedByKindAndEveryClassCreates) {
    // Entry i of the class table must describe kind i, so lookup by kind finds the right class.
    // Kinds this build does not make are skipped. Each HAL that is made is created once, and its
    // Release must return 0.
    for (ULONG i = 0; i < ULONG(UsbHalKind::Count); ++i) {
        SCOPED_TRACE(UsbHalClassTable[i].Name);
        EXPECT_EQ(ULONG(UsbHalClassTable[i].Kind), i);
        if (!BuildHasHal(UsbHalKind(i))) continue;  // not made: pinned with the chip HAL family
        PUNKNOWN unknown = nullptr;
        const UsbHalDecision decision{UsbHalKind(i), FALSE};
        ASSERT_EQ(CreateChosenUsbHal(decision, &unknown, nullptr, 1, 1, 0), STATUS_SUCCESS);
        ASSERT_NE(unknown, nullptr);
        EXPECT_EQ(unknown->Release(), 0u);
    }
}

}  // namespace
