// The 5H81 HAL on a virtual headset: which terminals its Audio Control parser takes and what
// render side follows from them (formats, mask, stream class, effect unit), the refused
// terminal types, and the jack records of its speaker (four), headphones and microphone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chips/common/ChipRenderStream.h"
#include "chips/5h81/Hal5H81.h"
#include "chips/5h81/USB5H81Units.h"
#include "uac1/USBStream10.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using uac1test::UacDescriptorBuilder;

// USB terminal type codes given to the descriptor builder.
constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kLineOut = 0x0603;
constexpr uint16_t kLineIn = 0x0603;
// Entity IDs of the first render output terminal and the capture input terminal in Configuration.
constexpr ULONG kOutputId = 3;
constexpr ULONG kInputId = 4;

// Output terminals 3 (and 8 when given) behind feature unit 2; a microphone of InputType; a
// render setting of RenderChannels.
std::vector<uint8_t> Configuration(uint16_t outputType, uint8_t renderChannels = 2, uint16_t inputType = kMicrophone,
                                   uint16_t secondOutput = 0) {
    UacDescriptorBuilder builder;
    builder.AcInterface(0)
        .InputTerminal(1, kStreaming, renderChannels)
        .FeatureUnit(2, 1, {uac1test::Mute | uac1test::Volume, 0, 0})
        .OutputTerminal(kOutputId, outputType, 2);
    // Terminal 8 also takes its signal from unit 2 and is parsed after terminal 3, which the "last
    // decides" render cases depend on.
    if (secondOutput != 0) builder.OutputTerminal(8, secondOutput, 2);
    return builder.InputTerminal(kInputId, inputType, 1)
        .FeatureUnit(5, kInputId, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(6, kStreaming, 5)
        .AsInterface(1, 0).AsInterface(1, 1, 1).AsGeneral(1)
        .FormatTypeI(renderChannels, 2, 16, {48000, 44100}).IsoEndpoint(0x01, 196)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

class Chip5H81 : public ::testing::Test {
protected:
    // Builds the fixture without starting it, so a test can script device answers before Start.
    void Plug(std::vector<uint8_t> configuration) {
        testbed::DeviceFile file = uac1test::ExampleDeviceFile("chip-5h81-headset.json");
        file.configurationDescriptor = std::move(configuration);
        uac1test::TestDeviceOptions options;
        options.Hal = UsbHalKind::Hal5H81;
        device = std::make_unique<uac1test::Uac1HalFixture>(file, options);
    }
    NTSTATUS Start(std::vector<uint8_t> configuration) {
        Plug(std::move(configuration));
        return device->Start();
    }
    // Looks up the parsed unit by its descriptor ID through the HAL object.
    CUSBUnit* UsbUnit(ULONG id) {
        CUSBUnit* unit = nullptr;
        EXPECT_EQ(device->HalObject()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
        return unit;
    }
    TerminalInterface* Terminal(ULONG id) {
        PVOID face = nullptr;
        EXPECT_EQ(UsbUnit(id)->QueryInterface(IID_TerminalInterface, &face), STATUS_SUCCESS);
        static_cast<TerminalInterface*>(face)->Release();  // the HAL keeps the unit
        return static_cast<TerminalInterface*>(face);
    }
    StreamEngineBaseInterface* Engine(ULONG index) {
        StreamEngineBaseInterface* engine = nullptr;
        EXPECT_EQ(device->Hal()->GetStreamEngine(index, &engine), STATUS_SUCCESS);
        return engine;
    }
    // Scans every HAL unit for the 4M31 effect unit class, which is what the 5H81 HAL is expected
    // to create.
    bool HasEffectUnit() {
        for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            EXPECT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            if (dynamic_cast<CUSB4M31EffectUnit*>(unit) != nullptr) return true;
        }
        return false;
    }
    // The cast relies on Plug always choosing Hal5H81.
    ULONG RenderChannelCount() { return static_cast<CHal5H81*>(device->HalObject())->GetRenderChannelCount(); }

    std::unique_ptr<uac1test::Uac1HalFixture> device;
};

struct RenderCase {
    uint16_t OutputType;
    uint8_t DeviceChannels;  // what the render setting declares
    uint16_t SecondOutput;
    ULONG Channels;
    ULONG Mask;
    bool ChipStream;
    bool EffectUnit;
};

// A speaker makes the render side 7.1 on the chip stream with the effect unit, headphones
// stereo on the class stream, whatever the setting declares; of two terminals the last decides.
TEST_F(Chip5H81, TheOutputTerminalSetsTheRenderSide) {
    // For example the last row, headphones on 3 then a speaker on 8, gives 8 channels, mask 0x63F
    // and the chip stream. The row before it, speaker then headphones, gives stereo on the class
    // stream yet still has the effect unit.
    const RenderCase cases[] = {
        {kSpeaker, 2, 0, 8, 0x63F, true, true},
        {kSpeaker, 1, 0, 8, 0x63F, true, true},
        {kHeadphones, 2, 0, 2, 0x3, false, false},
        {kHeadphones, 1, 0, 2, 0x3, false, false},
        {kSpeaker, 2, kHeadphones, 2, 0x3, false, true},
        {kHeadphones, 2, kSpeaker, 8, 0x63F, true, true},
    };
    for (const RenderCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "output 0x" << std::hex << c.OutputType << " then 0x" << c.SecondOutput
                                        << std::dec << ", " << int(c.DeviceChannels) << " device channels");
        // Each case builds a fresh device; the reset at the end releases it before the next.
        ASSERT_EQ(Start(Configuration(c.OutputType, c.DeviceChannels, kMicrophone, c.SecondOutput)), STATUS_SUCCESS);
        EXPECT_NE(dynamic_cast<CUSB5H81OutputTerminal*>(UsbUnit(kOutputId)), nullptr);
        EXPECT_NE(dynamic_cast<CUSB5H81InputTerminal*>(UsbUnit(kInputId)), nullptr);
        EXPECT_EQ(RenderChannelCount(), c.Channels);
        // The chip render class also derives from CUSBStream10Render, so the next check holds in
        // every case and only this one tells the two apart.
        EXPECT_EQ(dynamic_cast<CUSB5H81Render*>(Engine(0)) != nullptr, c.ChipStream);
        EXPECT_NE(dynamic_cast<CUSBStream10Render*>(Engine(0)), nullptr);
        StreamEngineBaseInterface* const capture = Engine(1);
        ASSERT_NE(capture, nullptr);
        // The exact type name is compared, so a subclass of the class capture stream would fail
        // here where a dynamic_cast would pass.
        EXPECT_EQ(std::string(typeid(*capture).name()), typeid(CUSBStream10Capture).name());
        const std::vector<WAVEFORMATEXTENSIBLE> formats = device->EngineFormats(0);
        ASSERT_EQ(formats.size(), 2u);
        for (const WAVEFORMATEXTENSIBLE& format : formats) {
            EXPECT_EQ(format.Format.nChannels, c.Channels);
            EXPECT_EQ(format.dwChannelMask, c.Mask);
            // Two bytes a sample: 8 channels give 16 bytes a frame and 768000 bytes per second at
            // 48000 Hz; 2 channels give 4 and 192000.
            EXPECT_EQ(format.Format.nBlockAlign, c.Channels * 2);
            EXPECT_EQ(format.Format.nAvgBytesPerSec, format.Format.nSamplesPerSec * c.Channels * 2);
        }
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(1)) EXPECT_EQ(format.Format.nChannels, 1);
        EXPECT_EQ(HasEffectUnit(), c.EffectUnit);
        device.reset();
    }
}

// Output terminals other than speaker, headphones and USB streaming fail the probe; other
// input terminals than a microphone are the class's.
TEST_F(Chip5H81, ALineOutFailsTheProbeAndALineInIsTheClassTerminal) {
    // Start fails with STATUS_UNSUCCESSFUL when the output terminal is a line connector.
    EXPECT_EQ(Start(Configuration(kLineOut)), STATUS_UNSUCCESSFUL);
    ASSERT_EQ(Start(Configuration(kHeadphones, 2, kLineIn)), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<CUSB5H81InputTerminal*>(UsbUnit(kInputId)), nullptr);
    // A non-microphone input becomes the class input terminal, not the chip one.
    EXPECT_NE(dynamic_cast<CUSB10InputTerminalUnit*>(UsbUnit(kInputId)), nullptr);
}

struct ReportCase {
    std::vector<uint8_t> Reported;  // the current type the device answers
    NTSTATUS Start;
};

TEST_F(Chip5H81, AReportedTypeOtherThanSpeakerOrHeadphonesFailsTheStart) {
    // Reported is low byte first, so {0x02, 0x04} answers type 0x0402; the trace prints the high
    // byte first.
    const ReportCase cases[] = {
        {{0x02, 0x04}, STATUS_UNSUCCESSFUL},  // headset
        {{0x03, 0x06}, STATUS_UNSUCCESSFUL},  // line
        {{0x01, 0x03}, STATUS_SUCCESS},
        {{0x02, 0x03}, STATUS_SUCCESS},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "reports " << int(c.Reported[1]) << "/" << int(c.Reported[0]));
        // A fresh device per case, so each Start sees only this case's scripted answer to the
        // current-type read on terminal 3.
        Plug(Configuration(kSpeaker));
        device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x0800 &&
                                            (s.index >> 8) == kOutputId;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = c.Reported});
        EXPECT_EQ(device->Start(), c.Start);
    }
}

// Builds an expected record in which only the mapping, colour and connected fields vary.
JackDescriptionRecord Jack(ULONG mapping, ULONG color, ULONG connected) {
    return {mapping, color, 1, 1, 0, 0, 0, connected, 0};
}

// Bytewise comparison, so every field of each record must match.
void ExpectJacks(const std::vector<JackDescriptionRecord>& got, const std::vector<JackDescriptionRecord>& expected) {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(JackDescriptionRecord)), 0) << "record " << i;
}

// The speaker's four jacks come whole or not at all: a buffer for fewer is too small and is
// left as it was.
TEST_F(Chip5H81, ASpeakerAnswersFourWholeJackRecordsOrNone) {
    ASSERT_EQ(Start(Configuration(kSpeaker)), STATUS_SUCCESS);
    TerminalInterface* speaker = Terminal(kOutputId);
    ULONG count = 0;
    ASSERT_EQ(speaker->GetJackCount(&count, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 4u);
    // Jack information index 1 has no jacks; only index 0 has the four.
    EXPECT_EQ(speaker->GetJackCount(&count, 1), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);

    std::vector<JackDescriptionRecord> jacks(4);
    std::memset(jacks.data(), 0xA5, 4 * sizeof(JackDescriptionRecord));
    const std::vector<JackDescriptionRecord> untouched = jacks;
    // A record is 36 bytes, so 36 holds one and 143 is one byte short of the 144 that four need;
    // neither may write anything.
    for (ULONG size : {36u, 143u}) {
        EXPECT_EQ(speaker->GetJackDescription(size, jacks.data(), 0), STATUS_BUFFER_TOO_SMALL) << size;
        EXPECT_EQ(std::memcmp(jacks.data(), untouched.data(), 4 * sizeof(JackDescriptionRecord)), 0);
    }
    // Even with room for all four records, index 1 is refused.
    EXPECT_EQ(speaker->GetJackDescription(144, jacks.data(), 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(speaker->GetJackDescription(144, jacks.data(), 0), STATUS_SUCCESS);
    ExpectJacks(jacks, {Jack(0x3, 0x00FF00, 1), Jack(0xC, 0xFF8000, 1), Jack(0x30, 0, 1), Jack(0x600, 0, 1)});
}

// Headphones and the microphone have one jack each, connected while their type is current.
// The microphone asks for its jack list twice, its length and then the list: a device that
// answers the first and fails the second fails the start.
TEST_F(Chip5H81, AMicrophoneJackListThatDoesNotComeTheSecondTimeFailsTheStart) {
    // The jack list read is a vendor IN request 0x81 with value 0x02FF, addressed to terminal 4 in
    // the index's high byte.
    const auto isJackListRead = [](const testbed::SetupPacket& s) {
        return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x02FF && s.index == kInputId << 8;
    };
    // The render setting declares 8 channels here.
    Plug(Configuration(kSpeaker, 8));
    // A 9-byte read, the length query, is answered with a single byte of 2; any longer read, the
    // list itself, stalls.
    device->Device().Script({.match = [&](const testbed::SetupPacket& s) { return isJackListRead(s) && s.length == 9; },
                             .action = testbed::RequestScript::Action::Answer,
                             .data = {2}});
    device->Device().Script({.match = [&](const testbed::SetupPacket& s) { return isJackListRead(s) && s.length > 9; },
                             .action = testbed::RequestScript::Action::Stall,
                             .data = {}});
    EXPECT_EQ(device->Start(), STATUS_UNSUCCESSFUL);
}

TEST_F(Chip5H81, HeadphonesAndMicrophoneHaveOneJackEach) {
    ASSERT_EQ(Start(Configuration(kHeadphones)), STATUS_SUCCESS);
    std::vector<JackDescriptionRecord> jack(1);
    // 36 bytes is exactly one record.
    ASSERT_EQ(Terminal(kOutputId)->GetJackDescription(36, jack.data(), 0), STATUS_SUCCESS);
    ExpectJacks(jack, {Jack(0x3, 0x00FF00, 1)});
    ASSERT_EQ(Terminal(kInputId)->GetJackDescription(36, jack.data(), 0), STATUS_SUCCESS);
    ExpectJacks(jack, {Jack(0x3, 0xFF0080, 1)});
    // Headphones cannot be switched to a speaker type.
    EXPECT_EQ(Terminal(kOutputId)->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
    // One byte short of a record is too small.
    EXPECT_EQ(Terminal(kInputId)->GetJackDescription(35, jack.data(), 0), STATUS_BUFFER_TOO_SMALL);
}

}  // namespace
