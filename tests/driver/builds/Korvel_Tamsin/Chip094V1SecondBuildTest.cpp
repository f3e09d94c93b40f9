// This build's 094V1 variants on a virtual headset: which output types each variant gives the
// chip terminal (headsets among them) and the render side that follows, its feature unit class,
// the reported types the chip terminal takes, and its jack records, whole or refused.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "chips/Chip094V1Fixture.h"
#include "chips/094v1/Hal094V1.h"
#include "chips/094v1/USB094V1Units.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using K = UsbHalKind;

constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kHeadset = 0x0402;
constexpr ULONG kFeatureId = 2;
constexpr ULONG kOutputId = 3;

// Reported: the current type the device answers instead of the model's own answer.
class SecondBuild094V1 : public chiptest::Chip094V1Fixture {
protected:
    using Chip094V1Fixture::Start;
    NTSTATUS Start(K hal, uint16_t outputType, std::vector<uint8_t> reported) {
        Plug(hal, outputType);
        device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x0800 &&
                                            (s.index >> 8) == kOutputId;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = std::move(reported)});
        return device->Start();
    }
};

struct VariantCase {
    K Hal;
    uint16_t OutputType;
    bool ChipTerminal;
    ULONG Index;           // the chip terminal's own type
    bool CustomerFeature;  // CUSBAb094V1FeatureUnit
};

// The headset joins speaker and headphones where the variant's row has it; an output the row
// does not list is the class terminal and leaves the render side stereo.
TEST_F(SecondBuild094V1, EachVariantGivesItsOutputTypesTheChipTerminal) {
    const VariantCase cases[] = {
        {K::Hal094V1A, kHeadset, true, kTerminalHeadSet, true},
        {K::Hal094V1A, kSpeaker, true, kTerminalSpeaker, true},
        {K::Hal094V1B, kSpeaker, true, kTerminalSpeaker, false},
        {K::Hal094V1B, kHeadset, true, kTerminalHeadSet, false},
        {K::Hal094V1C, kSpeaker, true, kTerminalSpeaker, true},
        {K::Hal094V1C, kHeadset, false, 0, true},
        {K::Hal094V1D, kHeadset, true, kTerminalHeadSet, true},
        {K::HalBrannoch094V1, kHeadphones, true, kTerminalHeadphone, false},
        {K::HalBrannoch094V1, kHeadset, false, 0, false},
        {K::HalDuvik094V1, kHeadphones, true, kTerminalHeadphone, true},
        {K::HalDuvik094V1, kSpeaker, false, 0, true},
    };
    for (const VariantCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " output 0x" << std::hex << c.OutputType);
        ASSERT_EQ(Start(c.Hal, c.OutputType), STATUS_SUCCESS);
        EXPECT_EQ(dynamic_cast<CUSB094V1OutputTerminalUnit*>(UsbUnit(kOutputId)) != nullptr, c.ChipTerminal);
        EXPECT_EQ(dynamic_cast<CUSBAb094V1FeatureUnit*>(UsbUnit(kFeatureId)) != nullptr, c.CustomerFeature);
        EXPECT_EQ(RenderChannelCount(), c.ChipTerminal ? 8u : 2u);
        if (!c.ChipTerminal) continue;
        ULONG index = 99, count = 0;
        EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
        EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(index, c.Index);
        EXPECT_EQ(count, 1u);
    }
}

// The chip terminal takes a reported headset; a type the chip has not fails the start.
TEST_F(SecondBuild094V1, TheChipTerminalTakesAReportedHeadset) {
    EXPECT_EQ(Start(K::Hal094V1A, kHeadphones, {0x02, 0x04}), STATUS_SUCCESS);
    EXPECT_EQ(Start(K::HalBrannoch094V1, kHeadphones, {0x02, 0x04}), STATUS_SUCCESS);
    EXPECT_EQ(Start(K::Hal094V1A, kHeadphones, {0x03, 0x06}), STATUS_UNSUCCESSFUL);
}

// One whole green record for the own entry; a position past the own list does not match, a
// short buffer is too small, and neither writes anything.
TEST_F(SecondBuild094V1, TheHeadsetJackIsOneWholeRecordOrRefused) {
    ASSERT_EQ(Start(K::Hal094V1A, kHeadset), STATUS_SUCCESS);
    TerminalInterface* terminal = Terminal(kOutputId);
    JackDescriptionRecord jack;
    std::memset(&jack, 0xA5, sizeof(jack));
    ASSERT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    const JackDescriptionRecord expected = {3, 0x00FF00, 1, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&jack, &expected, sizeof(jack)), 0);

    struct Case {
        ULONG Size;
        ULONG Entry;
        NTSTATUS Status;
    };
    for (const Case& c : {Case{sizeof(jack), 1, STATUS_UNSUCCESSFUL}, Case{35, 0, STATUS_BUFFER_TOO_SMALL},
                          Case{0, 0, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(testing::Message() << c.Size << " bytes, entry " << c.Entry);
        std::memset(&jack, 0xA5, sizeof(jack));
        EXPECT_EQ(terminal->GetJackDescription(c.Size, &jack, c.Entry), c.Status);
        EXPECT_EQ(jack.Color, 0xA5A5A5A5u) << "nothing written";
    }
    EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), nullptr, 0), STATUS_INVALID_PARAMETER);
}


// A device that lists three types gets a node per type, each with its own type's device
// information, then the pin-type unit and the effect unit.
TEST_F(SecondBuild094V1, EachListedTypeGetsItsNodeThenThePinTypeAndTheEffectUnit) {
    testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-094v1a-headset.json");
    file.configurationDescriptor = chiptest::Chip094V1Configuration(kHeadset);
    file.chip.terminals = {{uint8_t(kOutputId), {kHeadset, kHeadphones, kSpeaker}, kHeadset, {}}};
    uac1test::TestDeviceOptions options;
    options.Hal = K::Hal094V1A;
    device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    std::vector<ULONG> types;
    for (const auto& [id, type] : device->HalUnits()) types.push_back(type);
    const std::vector<ULONG> expected = {kUnitOutputTerminal, kUnitOutputTerminal, kUnitOutputTerminal,
                                         kUnitOutputPinType, kUnitDevSpecific};
    ASSERT_GE(types.size(), 3 + expected.size());
    EXPECT_EQ(std::vector<ULONG>(types.begin() + 3, types.begin() + 3 + expected.size()), expected);
}

}  // namespace
