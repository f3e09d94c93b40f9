// The 5H83 and 5H84 chips on a virtual headset: from the descriptor (terminal types, channel
// counts, the mode byte that is the Audio Control interface's number) to the unit classes each
// chip's parsers create, the formats they publish and the stream classes; the software mute of a
// bare render path from a stereo mix; the unrounded volume with the effect switch's unit; and the
// 5H84 set carrying its own tag where the 5H83 one carries its.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "chips/common/ChipCaptureStream.h"
#include "ChipHalAccess.h"
#include "chips/common/ChipRenderStream.h"
#include "FirstBuildOnly.h"
#include "chips/5h83/Hal5H83.h"
#include "units/SoftwareMuteUnit.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "uac1/Uac1HalFixture.h"
#include <testing/platform.h>

namespace {

using uac1test::UacDescriptorBuilder;
using K = UsbHalKind;

constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kHeadset = 0x0402;
constexpr ULONG kFeatureId = 2;
constexpr ULONG kOutputId = 3;
constexpr ULONG kInputId = 4;
constexpr ULONG kCaptureOutputId = 6;

struct Layout {
    uint8_t mode = 1;  // the Audio Control interface's number
    uint16_t outputType = kHeadphones;
    uint8_t renderChannels = 2;
    uint16_t inputType = kMicrophone;
};

std::vector<uint8_t> Configuration(const Layout& l) {
    const uint8_t render = uint8_t(l.mode + 1), capture = uint8_t(l.mode + 2);
    return UacDescriptorBuilder()
        .AcInterface(l.mode)
        .InputTerminal(1, kStreaming, l.renderChannels)
        .FeatureUnit(kFeatureId, 1, {uac1test::Mute | uac1test::Volume, 0, 0})
        .OutputTerminal(kOutputId, l.outputType, kFeatureId)
        .InputTerminal(kInputId, l.inputType, 1).FeatureUnit(5, kInputId, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(kCaptureOutputId, kStreaming, 5)
        .AsInterface(render, 0).AsInterface(render, 1, 1).AsGeneral(1)
        .FormatTypeI(l.renderChannels, 2, 16, {48000, 44100}).IsoEndpoint(0x01, uint16_t(49 * 2 * l.renderChannels))
        .AsInterface(capture, 0).AsInterface(capture, 1).AsGeneral(kCaptureOutputId)
        .FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

// A 5H83 or 5H84 chip's classes, to tell the two sets apart.
struct ChipSet {
    bool (*IsFeature)(CUSBUnit*);
    bool (*IsInput)(CUSBUnit*);
    bool (*IsOutput)(CUSBUnit*);
    bool (*IsChipRender)(StreamEngineBaseInterface*);
    bool (*IsChipCapture)(StreamEngineBaseInterface*);
};

template <class Units, class Render, class Capture>
constexpr ChipSet SetOf() {
    return {[](CUSBUnit* u) { return dynamic_cast<typename Units::FeatureUnit*>(u) != nullptr; },
            [](CUSBUnit* u) { return dynamic_cast<typename Units::InputTerminal*>(u) != nullptr; },
            [](CUSBUnit* u) { return dynamic_cast<typename Units::OutputTerminal*>(u) != nullptr; },
            [](StreamEngineBaseInterface* e) { return dynamic_cast<Render*>(e) != nullptr; },
            [](StreamEngineBaseInterface* e) { return dynamic_cast<Capture*>(e) != nullptr; }};
}
const ChipSet k5H83 = SetOf<Chip5H83Units, CUSB5H83Render, CUSB5H83Capture>();
const ChipSet k5H84 = SetOf<Chip5H84Units, CUSB5H84Render, CUSB5H84Capture>();

const ChipSet& SetOfHal(UsbHalKind hal) { return hal == K::Hal5H84 ? k5H84 : k5H83; }
const ChipSet& OtherSet(UsbHalKind hal) { return hal == K::Hal5H84 ? k5H83 : k5H84; }

class Chip5H83 : public ::testing::Test {
protected:
    void Plug(UsbHalKind hal, const Layout& layout, std::vector<uint8_t> configuration = {}) {
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-5h83-headset.json");
        file.configurationDescriptor = configuration.empty() ? Configuration(layout) : std::move(configuration);
        file.chip.featureControls = {{kFeatureId, 140, {0x00}}};
        uac1test::TestDeviceOptions options;
        options.Hal = hal;
        device.reset();
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    }
    NTSTATUS Start(UsbHalKind hal, const Layout& layout) {
        Plug(hal, layout);
        return device->Start();
    }
    CUSBUnit* UsbUnit(ULONG id) { return chiptest::UsbUnit(*device, id); }
    TerminalInterface* Terminal(ULONG id) { return chiptest::Terminal(*device, id); }
    StreamEngineBaseInterface* Engine(ULONG index) {
        StreamEngineBaseInterface* engine = nullptr;
        EXPECT_EQ(device->Hal()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        return engine;
    }
    size_t UnitsOfType(ULONG type) {
        size_t count = 0;
        for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            EXPECT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            count += unit->GetUnitType() == type ? 1 : 0;
        }
        return count;
    }

    std::unique_ptr<uac1test::Uac1HalFixture> device;
};

struct RenderCase {
    UsbHalKind hal;
    uint8_t mode;
    uint8_t descriptorChannels;
    ULONG channels;  // of the render records
    ULONG mask;
};

// The mode byte decides through the terminals' device information whether the render side is
// 7.1 on the chip stream; capture keeps the descriptor's channels on the chip capture stream.
TEST_F(Chip5H83, EachVariantAndModeByteChoosesTheRenderSideAndStreamClasses) {
    const RenderCase cases[] = {
        {K::Hal5H83, 1, 2, 2, 0x3},    {K::Hal5H83, 4, 2, 8, 0x63F},  {K::Hal5H83, 2, 2, 2, 0x3},
        {K::Hal5H83B, 1, 2, 8, 0x63F}, {K::Hal5H83B, 4, 2, 2, 0x3},   {K::Hal5H83E, 1, 2, 8, 0x63F},
        {K::Hal5H83F, 1, 2, 8, 0x63F}, {K::Hal5H83C, 0, 2, 8, 0x63F}, {K::Hal5H83D, 1, 2, 8, 0x63F},
        {K::Hal5H83D, 2, 2, 2, 0x3},   {K::Hal5H84, 0, 2, 8, 0x63F},  {K::Hal5H84, 3, 1, 8, 0x63F},
        // A stereo count leaves the class stream, which cannot reshape frames, the setting's own.
        {K::Hal5H83, 1, 4, 4, 0x33},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.hal).Name << " mode " << int(c.mode) << " "
                                        << int(c.descriptorChannels) << " ch");
        ASSERT_EQ(Start(c.hal, {.mode = c.mode, .renderChannels = c.descriptorChannels}), STATUS_SUCCESS);
        const ChipSet& set = SetOfHal(c.hal);
        const bool sevenOne = c.channels == 8;
        EXPECT_EQ(static_cast<CChipHal10*>(device->HalObject())->GetRenderChannelCount(), sevenOne ? 8u : 2u);
        EXPECT_EQ(set.IsChipRender(Engine(0)), sevenOne);
        EXPECT_NE(dynamic_cast<CUSBStream10Render*>(Engine(0)), nullptr);
        EXPECT_TRUE(set.IsChipCapture(Engine(1)));
        const std::vector<WAVEFORMATEXTENSIBLE> render = device->EngineFormats(0);
        ASSERT_EQ(render.size(), 2u);
        for (const WAVEFORMATEXTENSIBLE& format : render) {
            EXPECT_EQ(format.Format.nChannels, c.channels);
            EXPECT_EQ(format.dwChannelMask, c.mask);
            EXPECT_EQ(format.Format.nBlockAlign, c.channels * 2);
        }
        const std::vector<WAVEFORMATEXTENSIBLE> capture = device->EngineFormats(1);
        ASSERT_EQ(capture.size(), 2u) << "the mono record and its mask-0 twin";
        EXPECT_EQ(capture[0].Format.nChannels, 1);
        EXPECT_EQ(capture[0].dwChannelMask, 0x4u);
        EXPECT_EQ(capture[1].dwChannelMask, 0u);
    }
}

struct TerminalCase {
    uint16_t outputType;
    uint16_t inputType;
    NTSTATUS start;
    ULONG index;  // the output terminal's one entry; 0: no chip output terminal
    bool effectUnit;
    bool chipInput;
};

// Speaker, headphone and headset outputs get the chip terminal with their one entry, the first
// two with the effect unit; a line connector fails the walk; only a 0x0201 input is the chip
// microphone. Each chip makes its own set's classes and none of the other's.
TEST_F(Chip5H83, EachTerminalTypeGetsItsClassOrFailsTheWalk) {
    const TerminalCase cases[] = {
        {kSpeaker, kMicrophone, STATUS_SUCCESS, kTerminalSpeaker, true, true},
        {kHeadphones, kMicrophone, STATUS_SUCCESS, kTerminalHeadphone, true, true},
        {kHeadset, kMicrophone, STATUS_SUCCESS, kTerminalHeadSet, false, true},
        {kHeadphones, 0x0202, STATUS_SUCCESS, kTerminalHeadphone, true, false},
        {0x0603, kMicrophone, STATUS_UNSUCCESSFUL, 0, false, false},
    };
    for (UsbHalKind hal : {K::Hal5H83B, K::Hal5H84}) {
        for (const TerminalCase& c : cases) {
            SCOPED_TRACE(testing::Message() << UsbHalClass(hal).Name << " output 0x" << std::hex << c.outputType
                                            << " input 0x" << c.inputType);
            ASSERT_EQ(Start(hal, {.outputType = c.outputType, .inputType = c.inputType}), c.start);
            if (!NT_SUCCESS(c.start)) continue;
            const ChipSet& set = SetOfHal(hal);
            const ChipSet& other = OtherSet(hal);
            EXPECT_TRUE(set.IsOutput(UsbUnit(kOutputId)));
            EXPECT_FALSE(other.IsOutput(UsbUnit(kOutputId)));
            EXPECT_EQ(set.IsInput(UsbUnit(kInputId)), c.chipInput);
            EXPECT_FALSE(other.IsInput(UsbUnit(kInputId)));
            EXPECT_TRUE(set.IsFeature(UsbUnit(kFeatureId)));
            EXPECT_FALSE(other.IsFeature(UsbUnit(kFeatureId)));
            EXPECT_FALSE(set.IsOutput(UsbUnit(kCaptureOutputId))) << "a streaming output is the class terminal";

            ULONG index = 0, count = 0, list[4] = {};
            EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
            EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeCount(&count), STATUS_SUCCESS);
            EXPECT_EQ(Terminal(kOutputId)->GetTerminalTypeValueArray(list), STATUS_SUCCESS);
            EXPECT_EQ(index, c.index);
            EXPECT_EQ(count, 1u);
            EXPECT_EQ(list[0], c.index);
            if (c.chipInput) {
                EXPECT_EQ(Terminal(kInputId)->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
                EXPECT_EQ(index, kTerminalMicrophone);
            }
            // The feature unit's switch for control 140, and the effect unit where the terminal has one.
            EXPECT_EQ(UnitsOfType(kUnitDevSpecific), c.effectUnit ? 2u : 1u);
        }
    }
}

// A render path from a mixer of the stream and a line input to a headset (no effect unit) runs
// through the mix to the stream's terminal, in the chip HAL as in the class HAL: it is no bare
// path, so no software mute is made, and the line input is no part of it.
TEST_F(Chip5H83, ARenderPathFromAStereoMixRunsOnToTheStreamsTerminal) {
    const std::vector<uint8_t> configuration =
        UacDescriptorBuilder()
            .AcInterface(1)
            .InputTerminal(1, kStreaming, 2).InputTerminal(7, 0x0601, 2).MixerUnit(8, {1, 7})
            .OutputTerminal(kOutputId, kHeadset, 8)
            .AsInterface(2, 0).AsInterface(2, 1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196)
            .Build();
    for (const std::optional<UsbHalKind> hal : {std::optional(K::Hal5H83), std::optional<UsbHalKind>()}) {
        SCOPED_TRACE(hal ? UsbHalClass(*hal).Name : "CHalUAC10");
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-5h83-headset.json");
        file.configurationDescriptor = configuration;
        uac1test::TestDeviceOptions options;
        options.Hal = hal;
        device.reset();
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        std::vector<ULONG> types;
        for (const auto& [id, type] : device->EngineUnits(0)) types.push_back(type);
        EXPECT_EQ(std::count(types.begin(), types.end(), ULONG(kUnitStereoMix)), 1);
        EXPECT_EQ(std::count(types.begin(), types.end(), ULONG(kUnitInputTerminal)), 1) << "the stream's alone";
        for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            ASSERT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            EXPECT_EQ(dynamic_cast<CSoftwareMuteUnit*>(unit), nullptr);
        }
    }
}

// Between two 1 dB steps the chip volume sends the value itself; the feature unit keeps the
// class unit for the effect switch.
TEST_F(Chip5H83, VolumeBetweenStepsReachesTheDeviceUnrounded) {
    SKIP_IN_SECOND_BUILD("the second build gives volume a feature control of its own");
    for (UsbHalKind hal : {K::Hal5H83, K::Hal5H84}) {
        SCOPED_TRACE(UsbHalClass(hal).Name);
        ASSERT_EQ(Start(hal, {.outputType = kHeadset}), STATUS_SUCCESS);
        EXPECT_EQ(UnitsOfType(kUnitDevSpecific), 1u) << "the switch's unit, no effect unit on a headset";
        VolumeInterface* volume = nullptr;
        for (ULONG i = 0; i < device->Hal()->GetUnitCount() && volume == nullptr; ++i) {
            UnitInterface* unit = nullptr;
            PVOID face = nullptr;
            ASSERT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            if (unit->GetUnitType() == kUnitVolume && NT_SUCCESS(unit->QueryInterface(IID_VolumeInterface, &face)))
                volume = static_cast<VolumeInterface*>(face);
        }
        ASSERT_NE(volume, nullptr);
        EXPECT_EQ(volume->SetVolumeValue(0, -3 * 65536 - 32768), STATUS_SUCCESS);  // -3.5 dB
        volume->Release();
        std::vector<uint8_t> sent;
        for (const testbed::RequestLogEntry& entry : device->Device().Log()) {
            if (entry.setup.requestType == 0x21 && entry.setup.request == 0x01 && (entry.setup.value >> 8) == 2 &&
                (entry.setup.index >> 8) == kFeatureId)
                sent = entry.data;
        }
        EXPECT_EQ(sent, (std::vector<uint8_t>{0x80, 0xFC}));
    }
}

// What the started device holds, by tag.
std::map<ULONG, uint64_t> HeldByTag() {
    std::map<ULONG, uint64_t> held;
    for (const auto& usage : platform::OutstandingPool()) held[usage.tag] += usage.count;
    return held;
}

// The same headset under a 5H83 class and under the 5H84 one holds the same allocations, the
// 5H83 tag's blocks under the 5H84 tag; neither holds anything under the class parser's tag.
TEST_F(Chip5H83, The5H84SetCarriesItsTagWhereThe5H83SetCarriesIts) {
    ASSERT_EQ(Start(K::Hal5H83B, {}), STATUS_SUCCESS);
    std::map<ULONG, uint64_t> fiveH83 = HeldByTag();
    ASSERT_EQ(Start(K::Hal5H84, {}), STATUS_SUCCESS);
    const std::map<ULONG, uint64_t> fiveH84 = HeldByTag();
    EXPECT_EQ(fiveH83.count(kTagUac1), 0u);
    EXPECT_EQ(fiveH84.count(kTagUac1), 0u);
    EXPECT_EQ(fiveH84.count(kTagChip5H83), 0u);
    ASSERT_GT(fiveH83[kTagChip5H83], 10u) << "units, nodes, streams and the HAL";
    fiveH83[kTagChip5H84] = fiveH83[kTagChip5H83];
    fiveH83.erase(kTagChip5H83);
    EXPECT_EQ(fiveH83, fiveH84);
}

}  // namespace
