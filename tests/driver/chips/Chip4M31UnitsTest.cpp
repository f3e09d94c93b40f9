// The 4M31 HALs' Audio Control parser and the chip's units on a virtual headset: which class
// each descriptor gets, the terminals' own type lists and jack records, the refused terminal
// types, the feature unit's unrounded volume without an effect-switch unit, and the chip effect
// unit of the speaker and headphone terminals with its switch kept in "Settings".
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "interfaces/DspUnitInterface.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using uac1test::UacDescriptorBuilder;

constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr ULONG kOutputId = 3;
constexpr ULONG kInputId = 4;
constexpr ULONG kPink = 0xFF0080;
constexpr ULONG kGreen = 0x00FF00;

// Headphones-side terminal of OutputType behind feature unit 2, a microphone of InputType.
std::vector<uint8_t> Configuration(uint16_t outputType, uint16_t inputType = kMicrophone) {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, kStreaming, 2).FeatureUnit(2, 1, {uac1test::Mute | uac1test::Volume, 0, 0})
        .OutputTerminal(kOutputId, outputType, 2)
        .InputTerminal(kInputId, inputType, 1).FeatureUnit(5, kInputId, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(6, kStreaming, 5)
        .AsInterface(1, 0).AsInterface(1, 1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

// A 4M31 headset whose feature unit 2 also announces the effect switch.
class Chip4M31 : public ::testing::Test {
protected:
    std::unique_ptr<uac1test::Uac1HalFixture> device;

    // Hal: the 4M31 HAL, or none for the class UAC1 HAL on the same headset.
    NTSTATUS Start(uint16_t outputType, uint16_t inputType = kMicrophone,
                   std::optional<UsbHalKind> hal = UsbHalKind::Hal4M31) {
        Plug(Configuration(outputType, inputType), hal);
        return device->Start();
    }
    void Plug(std::vector<uint8_t> configuration, std::optional<UsbHalKind> hal = UsbHalKind::Hal4M31) {
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-4m31-headset.json");
        file.configurationDescriptor = std::move(configuration);
        file.chip.featureControls = {{2, 140, {0x00}}};
        uac1test::TestDeviceOptions options;
        options.Hal = hal;
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    }
    TerminalInterface* Terminal(ULONG id) {
        CUSBUnit* unit = nullptr;
        PVOID face = nullptr;
        EXPECT_EQ(device->HalObject()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
        EXPECT_EQ(unit->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
        static_cast<TerminalInterface*>(face)->Release();  // the HAL keeps the unit
        return static_cast<TerminalInterface*>(face);
    }
    // The effect units among the HAL's units (the HAL keeps them).
    std::vector<UnitInterface*> EffectUnits() {
        std::vector<UnitInterface*> units;
        for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            PVOID dsp = nullptr;
            EXPECT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            if (unit->GetUnitType() != kUnitDevSpecific || !NT_SUCCESS(unit->QueryInterface(IID_DspUnitInterface, &dsp)))
                continue;
            static_cast<DspUnitInterface*>(dsp)->Release();
            units.push_back(unit);
        }
        return units;
    }
    DevSpecificInterface* EffectSwitch(UnitInterface* unit) {
        PVOID face = nullptr;
        EXPECT_EQ(unit->QueryInterface(IID_DevSpecificInterface, &face), STATUS_SUCCESS);
        static_cast<DevSpecificInterface*>(face)->Release();
        return static_cast<DevSpecificInterface*>(face);
    }
    std::optional<JackDescriptionRecord> Jack(ULONG id) {
        JackDescriptionRecord jack = {};
        if (!NT_SUCCESS(Terminal(id)->GetJackDescription(sizeof(jack), &jack, 0))) return std::nullopt;
        return jack;
    }
};

struct TerminalCase {
    uint16_t Type;
    ULONG Index;  // its own single entry
    ULONG Color;  // of its jack, 0 for the class terminals' default record
};

TEST_F(Chip4M31, EachTerminalTypeGetsItsClassAndOwnList) {
    const TerminalCase outputs[] = {{0x0301, kTerminalSpeaker, kGreen},
                                    {0x0302, kTerminalHeadphone, kGreen},
                                    {0x0402, kTerminalHeadSet, kGreen}};
    for (const TerminalCase& c : outputs) {
        SCOPED_TRACE(c.Type);
        ASSERT_EQ(Start(c.Type), STATUS_SUCCESS);
        TerminalInterface* terminal = Terminal(kOutputId);
        ULONG index = 99, count = 0, jacks = 0, list[4] = {};
        EXPECT_EQ(terminal->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
        EXPECT_EQ(terminal->GetTerminalTypeCount(&count), STATUS_SUCCESS);
        EXPECT_EQ(terminal->GetTerminalTypeValueArray(list), STATUS_SUCCESS);
        EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
        EXPECT_EQ(index, c.Index);
        EXPECT_EQ(count, 1u);
        EXPECT_EQ(list[0], c.Index);
        EXPECT_EQ(jacks, 1u);
        const std::optional<JackDescriptionRecord> jack = Jack(kOutputId);
        ASSERT_TRUE(jack);
        const JackDescriptionRecord expected = {3, c.Color, 1, 1, 0, 0, 0, 1, 0};
        EXPECT_EQ(std::memcmp(&*jack, &expected, sizeof(expected)), 0);
    }
}

TEST_F(Chip4M31, MicrophoneIsPinkAndConnectedOtherInputsAreClassTerminals) {
    ASSERT_EQ(Start(0x0302), STATUS_SUCCESS);
    const std::optional<JackDescriptionRecord> mic = Jack(kInputId);
    ASSERT_TRUE(mic);
    const JackDescriptionRecord expected = {3, kPink, 1, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&*mic, &expected, sizeof(expected)), 0);
    ULONG index = 0;
    EXPECT_EQ(Terminal(kInputId)->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
    EXPECT_EQ(index, kTerminalMicrophone);

    ASSERT_EQ(Start(0x0302, 0x0203), STATUS_SUCCESS);
    const std::optional<JackDescriptionRecord> classJack = Jack(kInputId);
    ASSERT_TRUE(classJack);
    EXPECT_NE(classJack->Color, kPink) << "an 0x0203 input gets the class input terminal";
}

// The device gives no jack list: the microphone still reports its one jack.
TEST_F(Chip4M31, MicrophoneWithoutAJackListStillReportsOneJack) {
    testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-4m31-headset.json");
    uac1test::TestDeviceOptions options;
    options.Hal = UsbHalKind::Hal4M31;
    device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    device->Device().Script({.match = [](const testbed::SetupPacket& s) { return s.requestType == 0xC1; },
                             .action = testbed::RequestScript::Action::Stall});
    ASSERT_EQ(device->Start(), STATUS_SUCCESS);
    ULONG jacks = 0;
    EXPECT_EQ(Terminal(kInputId)->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u);
    EXPECT_TRUE(Jack(kInputId));
}

// Whole records or an error: a short buffer is too small and left as it was, an unlisted
// entry is not there.
TEST_F(Chip4M31, JackDescriptionIsWholeOrRefused) {
    ASSERT_EQ(Start(0x0302), STATUS_SUCCESS);
    for (ULONG id : {kOutputId, kInputId}) {
        SCOPED_TRACE(id);
        TerminalInterface* terminal = Terminal(id);
        JackDescriptionRecord jack;
        std::memset(&jack, 0xA5, sizeof(jack));
        const JackDescriptionRecord untouched = jack;
        EXPECT_EQ(terminal->GetJackDescription(35, &jack, 0), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(std::memcmp(&jack, &untouched, sizeof(jack)), 0);
        EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescription(0, &jack, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), nullptr, 0), STATUS_INVALID_PARAMETER);
        ULONG jacks = 9;
        EXPECT_EQ(terminal->GetJackCount(&jacks, 1), STATUS_SUCCESS);
        EXPECT_EQ(jacks, 0u);
    }
}

TEST_F(Chip4M31, TypeSelectionStaysInTheOwnListAndSendsNothing) {
    ASSERT_EQ(Start(0x0302), STATUS_SUCCESS);
    TerminalInterface* terminal = Terminal(kOutputId);
    const size_t requests = device->Device().Log().size();
    EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
    EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Terminal(kInputId)->SetTerminalTypeValue(kTerminalLine), STATUS_UNSUCCESSFUL);
    ULONG index = 0;
    terminal->GetTerminalTypeCurrentValue(&index);
    EXPECT_EQ(index, kTerminalHeadphone);
    EXPECT_EQ(device->Device().Log().size(), requests);
}

// A line connector (or any type but the class's streaming one) is not a 4M31 output: the walk
// fails where the class parser would have made a class terminal. So does a terminal whose
// device reports such a type as its current one.
TEST_F(Chip4M31, RefusesOutputTerminalsTheChipDoesNotHave) {
    EXPECT_EQ(Start(0x0603), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Start(0x0603, kMicrophone, std::nullopt), STATUS_SUCCESS) << "the class parser takes it";
    for (const std::optional<UsbHalKind> hal : {std::optional(UsbHalKind::Hal4M31), std::optional<UsbHalKind>()}) {
        Plug(Configuration(0x0302), hal);
        device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x0800 &&
                                            (s.index >> 8) == kOutputId;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = {0x03, 0x06}});
        EXPECT_EQ(device->Start(), hal ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS) << "reports a line connector";
    }
}

// What a volume set between two 1 dB steps sends: the 4M31 value as it is, the class unit's
// rounded to the step.
std::vector<uint8_t> VolumeBytesSent(uac1test::Uac1HalFixture& device, bool* switchUnit) {
    VolumeInterface* volume = nullptr;
    for (ULONG i = 0; i < device.Hal()->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        EXPECT_EQ(device.Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
        *switchUnit = *switchUnit || unit->GetUnitType() == kUnitDevSpecific;
        PVOID face = nullptr;
        if (volume == nullptr && unit->GetUnitType() == kUnitVolume &&
            NT_SUCCESS(unit->QueryInterface(IID_VolumeInterface, &face))) {
            volume = static_cast<VolumeInterface*>(face);
        }
    }
    if (volume == nullptr) return {};
    volume->SetVolumeValue(0, -3 * 65536 - 32768);  // -3.5 dB
    volume->Release();
    std::vector<uint8_t> sent;
    for (const testbed::RequestLogEntry& entry : device.Device().Log()) {
        if (entry.setup.requestType == 0x21 && entry.setup.request == 0x01 && (entry.setup.value >> 8) == 2 &&
            (entry.setup.index >> 8) == 2) {
            sent = entry.data;
        }
    }
    return sent;
}

TEST_F(Chip4M31, FeatureUnitHasNoEffectSwitchUnitAndSetsVolumeUnrounded) {
    SKIP_IN_SECOND_BUILD("the second build gives control 140 and volume feature controls of its own");
    ASSERT_EQ(Start(0x0402), STATUS_SUCCESS) << "a headset terminal, which has no effect unit of its own";
    bool switchUnit = false;
    EXPECT_EQ(VolumeBytesSent(*device, &switchUnit), (std::vector<uint8_t>{0x80, 0xFC}));
    EXPECT_FALSE(switchUnit) << "control 140 gets no unit on this chip";

    ASSERT_EQ(Start(0x0302, kMicrophone, std::nullopt), STATUS_SUCCESS);
    switchUnit = false;
    const std::vector<uint8_t> rounded = VolumeBytesSent(*device, &switchUnit);
    EXPECT_EQ(rounded.size(), 2u);
    EXPECT_NE(rounded, (std::vector<uint8_t>{0x80, 0xFC}));
    EXPECT_TRUE(switchUnit) << "the class feature unit models the announced switch";
}

// Speaker and headphone terminals carry the effect unit, and the render stream runs it; a
// headset terminal has none.
TEST_F(Chip4M31, SpeakerAndHeadphoneTerminalsCarryTheEffectUnitOnTheRenderPath) {
    const std::pair<uint16_t, bool> rows[] = {{0x0301, true}, {0x0302, true}, {0x0402, false}};
    for (const auto& [type, carries] : rows) {
        SCOPED_TRACE(type);
        ASSERT_EQ(Start(type), STATUS_SUCCESS);
        const std::vector<UnitInterface*> effects = EffectUnits();
        ASSERT_EQ(effects.size(), carries ? 1u : 0u);
        if (!carries) continue;
        const ULONG id = effects[0]->GetUnitId();
        bool onRenderPath = false;
        for (const auto& [unitId, unitType] : device->EngineUnits(0))
            onRenderPath = onRenderPath || (unitId == id && unitType == kUnitDevSpecific);
        EXPECT_TRUE(onRenderPath);
    }
}

// On the parsed headset the switch never reaches the device, and Update answers
// STATUS_INVALID_PARAMETER, so no listener is told.
TEST_F(Chip4M31, EffectSwitchNeverReachesTheDevice) {
    ASSERT_EQ(Start(0x0302), STATUS_SUCCESS);
    ASSERT_EQ(EffectUnits().size(), 1u);
    UnitInterface* unit = EffectUnits()[0];
    const size_t requests = device->Device().Log().size();
    EXPECT_EQ(EffectSwitch(unit)->SetSwitchValue(1), STATUS_SUCCESS);
    EXPECT_EQ(unit->Update(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(device->Device().Log().size(), requests);
    UCHAR value = 0;
    EXPECT_EQ(EffectSwitch(unit)->GetSwitchValue(&value), STATUS_SUCCESS);
    EXPECT_EQ(value, 1);
}

}  // namespace

namespace {

// What the 4M31's parsers make carries the chip's tag, the class units for its streaming
// terminals included.
TEST_F(Chip4M31, EverythingItsParsersMakeCarriesTheChipsTag) {
    ASSERT_EQ(Start(0x0302), STATUS_SUCCESS);
    uint64_t classTagged = 0;
    uint64_t chipTagged = 0;
    for (const auto& usage : platform::OutstandingPool()) {
        if (usage.tag == MakePoolTag("UAC1")) classTagged += usage.count;
        if (usage.tag == kTagChip4M31) chipTagged += usage.count;
    }
    EXPECT_EQ(classTagged, 0u);
    EXPECT_GT(chipTagged, 0u);
}

}  // namespace
