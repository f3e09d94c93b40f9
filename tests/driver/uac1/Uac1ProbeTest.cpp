// The generic UAC1 HAL's probe: the device-information record from the chip identification
// string, the chip's registers and the device's IDs, and the record it gives per terminal.
#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "Uac1HalFixture.h"

namespace {

using namespace uac1test;

// Holds the three HalDeviceInfo fields that each case checks. A failing case gives {} and is never
// compared.
struct Record {
    ULONG FeatureMask;
    ULONG FeatureValue;
    ULONG Flags;
};

// One device to probe. Probe is the status that Start must return, and Expected is read only when
// Probe is a success code.
struct ProbeCase {
    const char* What;
    uint16_t VendorId;
    uint16_t ProductId;
    std::map<uint8_t, std::u16string> Strings;
    std::map<std::pair<uint8_t, uint16_t>, uint8_t> Registers;  // (bRequest, wValue) -> byte
    NTSTATUS Probe;
    Record Expected;
};

void PrintTo(const ProbeCase& c, std::ostream* out) { *out << c.What; }

// The chip's vendor register reads; a register it does not list stalls.
std::optional<testbed::ControlResult> Registers(const ProbeCase& c, const testbed::SetupPacket& setup,
                                                std::span<uint8_t> data) {
    // Answers only requests of exactly this request type. Any other request gets nullopt from this
    // handler.
    if (setup.requestType != 0xC3) {
        return std::nullopt;
    }
    // Looks up the key (bRequest, wValue). For example, the 7J33 cases list {2, 0x51}, so a read
    // with request 2 and value 0x51 returns the byte 0x1F.
    auto found = c.Registers.find({setup.request, setup.value});
    // An empty data buffer also stalls, so data[0] below is written only when there is room for
    // it.
    if (found == c.Registers.end() || data.empty()) {
        return testbed::ControlResult{testbed::ControlStatus::Stall, 0, 0};
    }
    data[0] = found->second;
    // Reports one byte transferred, the single register byte.
    return testbed::ControlResult{testbed::ControlStatus::Ok, 1, 0};
}

class Uac1Probe : public ::testing::TestWithParam<ProbeCase> {};

TEST_P(Uac1Probe, FillsTheDeviceRecord) {
    const ProbeCase& c = GetParam();
    // Every case uses the same HeadsetConfiguration, so only the vendor and product IDs, the
    // string descriptors and the register table change the outcome.
    Uac1HalFixture device(HeadsetConfiguration(), {.VendorId = c.VendorId, .ProductId = c.ProductId, .Strings = c.Strings});
    // The handler captures c by reference. This works because GetParam's case outlives the
    // fixture, which is local to this test.
    device.Device().AddRequestHandler(
        [&c](const testbed::SetupPacket& setup, std::span<uint8_t> data) { return Registers(c, setup, data); });
    ASSERT_EQ(device.Start(), c.Probe);
    // Failing cases stop here, so their empty Expected record is never checked.
    if (!NT_SUCCESS(c.Probe)) {
        return;
    }
    // Zero-initialised so that a field the call leaves unwritten reads as 0.
    HalDeviceInfo record = {};
    ASSERT_EQ(device.Hal()->GetDeviceInfo(0, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.FeatureMask, c.Expected.FeatureMask);
    EXPECT_EQ(record.FeatureValue, c.Expected.FeatureValue);
    EXPECT_EQ(record.Flags, c.Expected.Flags);
}

// kAsio is the Flags value expected for the AbK4R9 model 14 and AbK4N8 cases.
constexpr ULONG kAsio = 2;
// Gives a device no string descriptors at all, so there is no identification string in either
// slot.
const std::map<uint8_t, std::u16string> kNoStrings = {};

// Device IDs alone change the record for the same 7J33 string and register. 0x1F gives three
// different masks across the three ID pairs, version 0x1E gives an all-zero record, and a missing
// register makes Start fail.
INSTANTIATE_TEST_SUITE_P(
    Chips, Uac1Probe,
    ::testing::Values(
        ProbeCase{"7J33 at version 0x1F", 0x3F11, 0x0A10, {{0x50, u"7J33"}}, {{{2, 0x51}, 0x1F}}, STATUS_SUCCESS,
                  {0x3E10A0, 0, 0}},
        ProbeCase{"7J33 at version 0x1F on a listed product", 0x09DA, 0x2702, {{0x50, u"7J33 rev B"}},
                  {{{2, 0x51}, 0x1F}}, STATUS_SUCCESS, {0x3E00A5, 0, 0}},
        ProbeCase{"7J33 at version 0x1F on 251F:3001", 0x251F, 0x3001, {{0x50, u"7J33"}}, {{{2, 0x51}, 0x1F}},
                  STATUS_SUCCESS, {0x3E00A4, 0, 0}},
        ProbeCase{"7J33 at another version", 0x09DA, 0x2701, {{0x50, u"7J33"}}, {{{2, 0x51}, 0x1E}}, STATUS_SUCCESS,
                  {0, 0, 0}},
        ProbeCase{"7J33 without its version register", 0x3F11, 0x0A10, {{0x50, u"7J33"}}, {}, STATUS_UNSUCCESSFUL, {}},
        ProbeCase{"AbK4R9 model 14", 0x3F11, 0x0A10, {{0x50, u"AbK4R9"}}, {{{0, 0x1A}, 0x0E}, {{0, 0x20}, 0x00}},
                  STATUS_SUCCESS, {0x3E087, 0, kAsio}},
        ProbeCase{"AbK4R9 model 8", 0x3F11, 0x0A10, {{0x50, u"AbK4R9"}}, {{{0, 0x1A}, 0x09}, {{0, 0x20}, 0x01}},
                  STATUS_SUCCESS, {0x3E087, 0, 0}},
        ProbeCase{"AbK4R9 with bit 1 of the second register", 0x3F11, 0x0A10, {{0x50, u"AbK4R9"}},
                  {{{0, 0x1A}, 0x0E}, {{0, 0x20}, 0x02}}, STATUS_UNSUCCESSFUL, {}},
        ProbeCase{"AbK4R9 of another model", 0x3F11, 0x0A10, {{0x50, u"AbK4R9"}}, {{{0, 0x1A}, 0x04}, {{0, 0x20}, 0x00}},
                  STATUS_UNSUCCESSFUL, {}},
        ProbeCase{"3K47 from the second string", 0x3F11, 0x0A10, {{0x32, u"3K47"}}, {}, STATUS_SUCCESS,
                  {0x23EF28F, 0, 0}},
        ProbeCase{"AbK4N8", 0x3F11, 0x0A10, {{0x50, u"AbK4N8"}}, {}, STATUS_SUCCESS, {0, 0, kAsio}},
        ProbeCase{"AbK4T6", 0x3F11, 0x0A10, {{0x50, u"AbK4T6"}}, {}, STATUS_SUCCESS, {0, 0, 0}},
        ProbeCase{"no identification string on 047F:D957", 0x047F, 0xD957, kNoStrings, {}, STATUS_SUCCESS,
                  {0x3C0264, 12, 0}},
        ProbeCase{"no identification string on an unknown device", 0x1234, 0x0001, kNoStrings, {}, STATUS_UNSUCCESSFUL,
                  {}}));

// Direction and TerminalTypeIndex are passed unchanged to GetTerminalDeviceInfo. FeatureMask is
// the only field that varies between cases.
struct TerminalRecordCase {
    const char* What;
    uint16_t VendorId;
    uint16_t ProductId;
    ULONG Direction;
    ULONG TerminalTypeIndex;
    ULONG FeatureMask;
};

void PrintTo(const TerminalRecordCase& c, std::ostream* out) { *out << c.What; }

class Uac1TerminalRecord : public ::testing::TestWithParam<TerminalRecordCase> {};

// The 3K47 record (mask 0x23EF28F) shows what each device keeps of the probe's record.
TEST_P(Uac1TerminalRecord, FollowsTheDeviceAndTheTerminal) {
    const TerminalRecordCase& c = GetParam();
    // Every case has the 3K47 string at 0x50, so the probe's record is the 3K47 one. Only the
    // vendor and product IDs differ.
    Uac1HalFixture device(HeadsetConfiguration(), {.VendorId = c.VendorId, .ProductId = c.ProductId,
                                                   .Strings = {{0x50, u"3K47"}}});
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    HalDeviceInfo record;
    // Filling the record with 0xFF means a field the call does not write fails the checks below,
    // including the zero FeatureValue and Flags.
    std::memset(&record, 0xFF, sizeof(record));
    ASSERT_EQ(device.Hal()->GetTerminalDeviceInfo(c.Direction, c.TerminalTypeIndex, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.FeatureMask, c.FeatureMask);
    EXPECT_EQ(record.FeatureValue, 0u);
    EXPECT_EQ(record.Flags, 0u);
    // A null output pointer is rejected with STATUS_UNSUCCESSFUL rather than being written
    // through.
    EXPECT_EQ(device.Hal()->GetTerminalDeviceInfo(c.Direction, c.TerminalTypeIndex, nullptr), STATUS_UNSUCCESSFUL);
}

// For example, the 0D8C:0058 microphone gets the 3K47 mask plus 0x800000, while 125F:8528 keeps
// none of it. Its terminals get 0x28000, 8, 0x40000 or 0 depending on the terminal.
INSTANTIATE_TEST_SUITE_P(
    Devices, Uac1TerminalRecord,
    ::testing::Values(TerminalRecordCase{"an ordinary device's headphones", 0x3F11, 0x0A10, 0, 2, 0x23EF28F},
                      TerminalRecordCase{"an ordinary device's S/PDIF output", 0x3F11, 0x0A10, 0, 3, 0},
                      TerminalRecordCase{"0D8C:0058 microphone", 0x0D8C, 0x0058, 1, 7, 0x23EF28F | 0x800000},
                      TerminalRecordCase{"0D8C:0058 headphones", 0x0D8C, 0x0058, 0, 7, 0x23EF28F},
                      TerminalRecordCase{"125F:8528 microphone", 0x125F, 0x8528, 1, 7, 0x28000},
                      TerminalRecordCase{"125F:8528 other capture", 0x125F, 0x8528, 1, 2, 0},
                      TerminalRecordCase{"125F:8528 headphones", 0x125F, 0x8528, 0, 2, 8},
                      TerminalRecordCase{"125F:8528 speakerphone", 0x125F, 0x8528, 0, 18, 0x40000},
                      TerminalRecordCase{"125F:8528 speaker", 0x125F, 0x8528, 0, 1, 0}));

TEST(Uac1DeviceInfo, AnIndexPastTheLastEngineAnswersForTheLastOne) {
    Uac1HalFixture device(HeadsetConfiguration(), {.VendorId = 0x125F, .ProductId = 0x8528,
                                                   .Strings = {{0x50, u"3K47"}}});
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Two engines means only indices 0 and 1 name a real engine.
    ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
    HalDeviceInfo render = {};
    HalDeviceInfo last = {};
    HalDeviceInfo past = {};
    ASSERT_EQ(device.Hal()->GetDeviceInfo(0, &render), STATUS_SUCCESS);
    ASSERT_EQ(device.Hal()->GetDeviceInfo(1, &last), STATUS_SUCCESS);
    // Index 7 is past the end, yet the call still succeeds.
    ASSERT_EQ(device.Hal()->GetDeviceInfo(7, &past), STATUS_SUCCESS);
    EXPECT_EQ(render.FeatureMask, 8u) << "headphones";
    EXPECT_EQ(last.FeatureMask, 0x28000u) << "microphone";
    // The out-of-range index returns the microphone record of index 1, the last engine.
    EXPECT_EQ(past.FeatureMask, last.FeatureMask);
}

}  // namespace
