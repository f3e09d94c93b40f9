// What the UAC2 HAL's probe leaves beside the units: the microphone terminal's marks for the
// device's switches, the user-mode ASIO driver that one device registers, and the per-terminal
// device information records by device and terminal.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/registry.h>

#include <cstring>

#include "interfaces/StreamEngineInterface.h"
#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac2test;
using uac1test::Uac1HalFixture;

using Packet = testbed::SetupPacket;

// A vendor block on the microphone's feature unit 5 whose master entry carries the switch
// controls 0x8D and 0x8E as asked, each readable and off.
void ScriptMicrophoneSwitches(Uac1HalFixture& device, bool switch23, bool switch24) {
    constexpr uint8_t kUnit = 5;
    // Being constexpr, kUnit can be used inside the lambdas below without a capture.
    std::vector<uint8_t> block(22);
    // The block is 22 bytes and byte 16 holds that same length. The first matcher's reply {22, 0}
    // reports it before the value-0 request is answered with the whole block.
    block[16] = 22;
    // Example: both switches on gives 0x05 in the last byte, while only switch 24 gives 0x04.
    block[21] = uint8_t((switch23 ? 0x01 : 0) | (switch24 ? 0x04 : 0));  // bits 24 and 26 of the entry
    // This matches request 0x03 with value 0x0010 whose wIndex carries unit 5 in its high byte. It
    // is answered with the two-byte length reply.
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0x0010 && (s.index >> 8) == kUnit; },
           {22, 0});
    Answer(device, [](const Packet& s) { return s.request == 0x03 && s.value == 0 && (s.index >> 8) == kUnit; }, block);
    // This matcher ignores wIndex, so any read of selector 0x8D or 0x8E on any unit gets the
    // single zero byte.
    Answer(device, [](const Packet& s) { return s.request == 0x01 && (s.value == 0x8D00 || s.value == 0x8E00); }, {0});
}

// The record of the last input terminal on the microphone's engine.
HalDeviceInfo MicrophoneTerminalInfo(Uac1HalFixture& device) {
    // The record is zeroed, so with no microphone engine, or a terminal whose QueryInterface
    // fails, the caller sees FeatureMask 0.
    HalDeviceInfo info = {};
    AudioHalInterface* hal = device.Hal();
    // Every microphone engine is visited. If more than one matches, a later engine's record
    // overwrites an earlier one.
    for (ULONG e = 0; e < hal->GetStreamEngineCount(); ++e) {
        StreamEngineBaseInterface* engine = nullptr;
        if (!NT_SUCCESS(hal->GetStreamEngine(e, &engine)) || engine->GetTerminalTypeIndex() != kTerminalMicrophone) {
            continue;
        }
        UnitInterface* terminal = nullptr;
        // The loop does not stop at the first match, so terminal ends as the engine's last input
        // terminal unit.
        for (ULONG u = 0; u < engine->GetUnitCount(); ++u) {
            UnitInterface* unit = nullptr;
            if (NT_SUCCESS(engine->GetUnit(u, &unit)) && unit->GetUnitType() == kUnitInputTerminal) {
                terminal = unit;
            }
        }
        PVOID face = nullptr;
        // This fails the test for an engine without an input terminal, but the outer loop still
        // goes on to the next engine.
        EXPECT_NE(terminal, nullptr);
        if (terminal != nullptr && NT_SUCCESS(terminal->QueryInterface(IID_TerminalInterface, &face))) {
            EXPECT_EQ(static_cast<TerminalInterface*>(face)->GetTerminalInfo(&info), STATUS_SUCCESS);
            // Releases the reference gained by the successful QueryInterface.
            static_cast<TerminalInterface*>(face)->Release();
        }
    }
    return info;
}

TEST(Uac2MicrophoneSwitches, MarkTheMicrophoneTerminalWithTheSwitchesItsPathHas) {
    SKIP_IN_SECOND_BUILD("the second build refuses the vendor switch controls' units at start");
    struct Case {
        bool Switch23;
        bool Switch24;
        ULONG Marks;
    };
    // Each switch sets one mark: switch 23 gives 0x1000 and switch 24 gives 0x200, so both
    // together give 0x1200. The check masks FeatureMask with 0x1200, so other bits do not count.
    const Case cases[] = {{false, false, 0}, {true, false, 0x1000}, {false, true, 0x200}, {true, true, 0x1200}};
    for (const Case& c : cases) {
        // A new fixture per case, so each case's scripted answers start on a fresh device.
        Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
        ScriptMicrophoneSwitches(device, c.Switch23, c.Switch24);
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        EXPECT_EQ(MicrophoneTerminalInfo(device).FeatureMask & 0x1200, c.Marks)
            << "switch 23 " << c.Switch23 << ", switch 24 " << c.Switch24;
    }
}

// One registry key the registering device must create, with the Description text it must hold.
struct AsioKey {
    std::u16string Path;
    std::u16string Description;
};
// Two keys are expected: the 64-bit one, whose name ends in "(64)", and the one under WOW6432Node
// without that suffix.
const AsioKey kAsioKeys[] = {
    {u"\\Registry\\Machine\\SOFTWARE\\ASIO\\Orlisk SoundCard(64)", u"Orlisk SoundCard(64)"},
    {u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO\\Orlisk SoundCard", u"Orlisk SoundCard"},
};
// The CLSID text both keys must hold.
constexpr char16_t kAsioClsid[] = u"{A1FE1944-3A40-4EEE-89C3-CF87E70F88E5}";

// A REG_SZ of 100 bytes of zero-padded text and its terminator.
std::vector<uint8_t> PaddedText(const std::u16string& text) {
    // 102 zero bytes are 100 bytes of padded text plus a two-byte UTF-16 terminator. A
    // 16-character description fills 32 bytes and leaves the other 70 zero.
    std::vector<uint8_t> bytes(102, 0);
    std::memcpy(bytes.data(), text.data(), text.size() * sizeof(char16_t));
    return bytes;
}

struct AsioCase {
    const char* What;
    uint16_t VendorId;
    uint16_t ProductId;
    bool Registers;
};

// gtest prints parameters through PrintTo, so failures and test names show the What text instead
// of raw bytes.
void PrintTo(const AsioCase& c, std::ostream* out) { *out << c.What; }

class Uac2AsioRegistration : public ::testing::TestWithParam<AsioCase> {};

TEST_P(Uac2AsioRegistration, OnlyTheListedDeviceWritesItsDriverKeys) {
    const AsioCase& c = GetParam();
    // What a 64-bit machine has before any driver runs.
    platform::CreateRegistryKey(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node");
    {
        // The fixture lives only in this block, so the checks below see what stays in the registry
        // after the device is gone.
        Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options(c.VendorId, c.ProductId));
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    }
    for (const AsioKey& key : kAsioKeys) {
        // Unlisted devices must leave both keys absent, and their value checks are skipped.
        ASSERT_EQ(platform::RegistryKeyExists(key.Path), c.Registers);
        if (!c.Registers) {
            continue;
        }
        const auto clsid = platform::GetRegistryValue(key.Path, u"CLSID");
        const auto description = platform::GetRegistryValue(key.Path, u"Description");
        // Asserted so the dereferences below only run when both values were found.
        ASSERT_TRUE(clsid && description);
        EXPECT_EQ(clsid->type, ULONG(REG_SZ));
        // The data is compared byte for byte with the padded form, so its length must be exactly
        // 102 bytes.
        EXPECT_EQ(clsid->data, PaddedText(kAsioClsid));
        EXPECT_EQ(description->type, ULONG(REG_SZ));
        EXPECT_EQ(description->data, PaddedText(key.Description));
    }
    // The parent ASIO keys must also exist only when the device registers.
    EXPECT_EQ(platform::RegistryKeyExists(u"\\Registry\\Machine\\SOFTWARE\\ASIO"), c.Registers);
    EXPECT_EQ(platform::RegistryKeyExists(u"\\Registry\\Machine\\SOFTWARE\\WOW6432Node\\ASIO"), c.Registers);
    // The platform's balance check must report nothing once the device is torn down.
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
}

// The middle row is a device that appears for its terminal records yet must not write any ASIO
// key.
INSTANTIATE_TEST_SUITE_P(Devices, Uac2AsioRegistration,
                         ::testing::Values(AsioCase{"0B05:192E", 0x0B05, 0x192E, true},
                                           AsioCase{"0B05:189D, listed for its records only", 0x0B05, 0x189D, false},
                                           AsioCase{"an unlisted device", 0x3F11, 0x0A20, false}));

struct RecordCase {
    const char* What;
    uint16_t VendorId;
    uint16_t ProductId;
    ULONG Direction;  // 0 render, 1 capture
    ULONG TerminalTypeIndex;
    ULONG FeatureMask;
    ULONG Flags;
};

void PrintTo(const RecordCase& c, std::ostream* out) { *out << c.What; }

class Uac2TerminalRecord : public ::testing::TestWithParam<RecordCase> {};

// The generic headset has two engines and a probe record of its own that is all zero, so the
// unlisted rows show their flags and the masks they keep of nothing.
TEST_P(Uac2TerminalRecord, FollowsTheDeviceTheDirectionAndTheTerminal) {
    const RecordCase& c = GetParam();
    Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options(c.VendorId, c.ProductId));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    // Each row's record depends on the headset having exactly two engines, one per direction.
    ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
    HalDeviceInfo record;
    // Filled with 0xFF so any field GetTerminalDeviceInfo leaves unwritten reads 0xFFFFFFFF and
    // fails its expectation.
    std::memset(&record, 0xFF, sizeof(record));
    ASSERT_EQ(device.Hal()->GetTerminalDeviceInfo(c.Direction, c.TerminalTypeIndex, &record), STATUS_SUCCESS);
    EXPECT_EQ(record.FeatureMask, c.FeatureMask);
    EXPECT_EQ(record.FeatureValue, 0u);
    EXPECT_EQ(record.Flags, c.Flags);
    // A null output pointer must fail with STATUS_UNSUCCESSFUL.
    EXPECT_EQ(device.Hal()->GetTerminalDeviceInfo(c.Direction, c.TerminalTypeIndex, nullptr), STATUS_UNSUCCESSFUL);
}

// For the unlisted 3F11:0A20, capture terminal types 7 and 8 get flags 0x12 and type 3 gets 0.
// Listed devices bring their own masks and flags, and 0D8C:01E1 differs by direction for the same
// type 3.
INSTANTIATE_TEST_SUITE_P(
    Rows, Uac2TerminalRecord,
    ::testing::Values(
        RecordCase{"an ordinary microphone offers ASIO", 0x3F11, 0x0A20, 1, 7, 0, 0x12},
        RecordCase{"an ordinary line input too", 0x3F11, 0x0A20, 1, 8, 0, 0x12},
        RecordCase{"but not an S/PDIF input", 0x3F11, 0x0A20, 1, 3, 0, 0},
        RecordCase{"0B05:180F's microphone without the ASIO flag", 0x0B05, 0x180F, 1, 7, 0, 0x10},
        RecordCase{"an S/PDIF output beside another engine", 0x3F11, 0x0A20, 0, 3, 0, 0},
        RecordCase{"0438:0101 headphones", 0x0438, 0x0101, 0, 2, 0x3C00AE, 0},
        RecordCase{"0438:0101 other terminals", 0x0438, 0x0101, 0, 4, 0, 0},
        RecordCase{"0B05:17B1 headphones", 0x0B05, 0x17B1, 0, 2, 0x603F, 3},
        RecordCase{"0B05:192E speakers", 0x0B05, 0x192E, 0, 1, 0x3C0087, 2},
        RecordCase{"0B05:189D S/PDIF", 0x0B05, 0x189D, 1, 3, 0, 2},
        RecordCase{"0D8C:01E1 S/PDIF output", 0x0D8C, 0x01E1, 0, 3, 0, 2},
        RecordCase{"0D8C:01E1 S/PDIF input", 0x0D8C, 0x01E1, 1, 3, 0, 0}));

}  // namespace
