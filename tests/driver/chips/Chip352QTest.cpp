// The 352Q and 352T chip HALs on a virtual headset: which classes their parsers create for
// which terminal, the 7.1 render formats on the chip render stream, the 352T's one rate, the
// chip terminals' own type lists and whole jack records, and a Start and Stop that leave the
// device alone.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "chips/common/ChipRenderStream.h"
#include "chips/352q/Hal352Q.h"
#include "chips/352q/USB352QEffectUnit.h"
#include "chips/352q/USB352QUnits.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "chips/ChipHalAccess.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"
#include <testing/platform.h>

namespace {

using uac1test::UacDescriptorBuilder;
using K = UsbHalKind;

constexpr uint16_t kStreaming = 0x0101;
constexpr uint16_t kMicrophone = 0x0201;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kLineConnector = 0x0603;
constexpr ULONG kOutputId = 3;
constexpr ULONG kInputId = 4;

// Render format: discrete rates, or a continuous range when Upper is set.
struct RenderRates {
    std::initializer_list<uint32_t> Discrete = {48000, 44100};
    uint32_t Lower = 0;
    uint32_t Upper = 0;
};

std::vector<uint8_t> Configuration(uint16_t outputType, uint16_t inputType, const RenderRates& rates = {}) {
    UacDescriptorBuilder builder;
    builder.AcInterface(0)
        .InputTerminal(1, kStreaming, 2).FeatureUnit(2, 1, {uac1test::Mute | uac1test::Volume, 0, 0})
        .OutputTerminal(kOutputId, outputType, 2)
        .InputTerminal(kInputId, inputType, 1).FeatureUnit(5, kInputId, {uac1test::Mute | uac1test::Volume})
        .OutputTerminal(6, kStreaming, 5)
        .AsInterface(1, 0).AsInterface(1, 1, 1).AsGeneral(1);
    if (rates.Upper != 0)
        builder.FormatTypeIContinuous(2, 2, 16, rates.Lower, rates.Upper);
    else
        builder.FormatTypeI(2, 2, 16, rates.Discrete);
    return builder.IsoEndpoint(0x01, 388)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

class Chip352Q : public ::testing::Test {
protected:
    NTSTATUS Start(UsbHalKind hal, std::vector<uint8_t> configuration, uint16_t productId = 0x00A0) {
        Plug(hal, std::move(configuration), productId);
        return device->Start();
    }
    void Plug(UsbHalKind hal, std::vector<uint8_t> configuration, uint16_t productId = 0x00A0) {
        device.reset();
        uac1test::TestDeviceOptions options;
        options.VendorId = 0x3224;
        options.ProductId = productId;
        options.Hal = hal;
        device = std::make_unique<uac1test::Uac1HalFixture>(std::move(configuration), options);
    }
    CUSBUnit* UsbUnit(ULONG id) { return chiptest::UsbUnit(*device, id); }
    TerminalInterface* Terminal(ULONG id) { return chiptest::Terminal(*device, id); }
    CUSB352QEffectUnit* EffectUnit() { return chiptest::FindUnit<CUSB352QEffectUnit>(*device); }
    StreamEngineBaseInterface* Engine(ULONG index) { return chiptest::Engine(*device, index); }
    std::vector<ULONG> Rates(ULONG engine) {
        std::vector<ULONG> rates;
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(engine)) rates.push_back(format.Format.nSamplesPerSec);
        return rates;
    }
    ULONG FeatureMask() { return static_cast<CHal352Q*>(device->HalObject())->ProbedDeviceInfo().FeatureMask; }

    std::unique_ptr<uac1test::Uac1HalFixture> device;
};

struct ParseCase {
    UsbHalKind Hal;
    uint16_t ProductId;
    uint16_t OutputType;
    uint16_t InputType;
    bool ChipOutput;  // and with it the effect unit
    bool ChipMicrophone;
    ULONG FeatureMask;
    std::vector<ULONG> RenderRates;
};

// Speakers and headphones get the chip terminal with its effect unit, microphones the chip
// microphone, everything else the class units; the render side is 7.1 on the chip render
// stream whatever the setting carries, the capture side stays the class's.
TEST_F(Chip352Q, EachTerminalTypeGetsItsClassAndTheRenderSideIsSevenOne) {
    const ParseCase cases[] = {
        {K::Hal352Q, 0x00A0, kHeadphones, kMicrophone, true, true, 0x28000, {48000, 44100}},
        {K::Hal352Q, 0x00A1, kSpeaker, kLineConnector, true, false, 0x28200, {48000, 44100}},
        {K::Hal352Q, 0x01F0, kLineConnector, kMicrophone, false, true, 0x28000, {48000, 44100}},
        {K::Hal352T, 0x01F0, kHeadphones, kMicrophone, true, true, 0x28000, {48000}},
        {K::Hal352T, 0x0001, kSpeaker, kMicrophone, true, true, 0x28200, {48000}},
    };
    for (const ParseCase& c : cases) {
        if (!BuildHasHal(c.Hal)) continue;
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " 3224:" << std::hex << c.ProductId << " output 0x"
                                        << c.OutputType << " input 0x" << c.InputType);
        ASSERT_EQ(Start(c.Hal, Configuration(c.OutputType, c.InputType), c.ProductId), STATUS_SUCCESS);
        EXPECT_EQ(FeatureMask(), c.FeatureMask);
        EXPECT_EQ(dynamic_cast<CUSB352QOutputTerminal*>(UsbUnit(kOutputId)) != nullptr, c.ChipOutput);
        EXPECT_EQ(dynamic_cast<CUSB352QInputTerminal*>(UsbUnit(kInputId)) != nullptr, c.ChipMicrophone);
        EXPECT_EQ(EffectUnit() != nullptr, c.ChipOutput);

        EXPECT_NE(dynamic_cast<CUSB352QRender*>(Engine(0)), nullptr);
        EXPECT_EQ(dynamic_cast<CUSB352QRender*>(Engine(1)), nullptr);
        EXPECT_NE(dynamic_cast<CUSBStream10Capture*>(Engine(1)), nullptr);
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(0)) {
            EXPECT_EQ(format.Format.nChannels, 8);
            EXPECT_EQ(format.dwChannelMask, 0x63Fu);
            EXPECT_EQ(format.Format.nBlockAlign, 16);
            EXPECT_EQ(format.Format.nAvgBytesPerSec, format.Format.nSamplesPerSec * 16);
        }
        EXPECT_EQ(Rates(0), c.RenderRates);
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(1)) EXPECT_EQ(format.Format.nChannels, 1);
    }
}

// The output terminal's units in id order after the descriptor units: its node (type 1), then
// its effect unit (the value array, type 20) on the render path before the terminal node.
TEST_F(Chip352Q, TheHeadphoneTerminalCarriesOneNodeAndTheEffectUnitOnTheRenderPath) {
    ASSERT_EQ(Start(K::Hal352Q, Configuration(kHeadphones, kMicrophone)), STATUS_SUCCESS);
    const auto units = device->HalUnits();
    const auto isEffect = [](const std::pair<ULONG, ULONG>& unit) { return unit.second == kUnitValueArray; };
    ASSERT_EQ(std::count_if(units.begin(), units.end(), isEffect), 1);
    const auto effect = std::find_if(units.begin(), units.end(), isEffect);
    ASSERT_NE(effect, units.begin());
    EXPECT_EQ((effect - 1)->second, ULONG(kUnitOutputTerminal)) << "the terminal's node comes just before it";
    const auto path = device->EngineUnits(0);
    EXPECT_NE(std::find(path.begin(), path.end(), *effect), path.end());
    PVOID dsp = nullptr;
    UnitInterface* unit = nullptr;
    ASSERT_EQ(device->Hal()->GetUnit(effect->first, &unit), STATUS_SUCCESS);
    ASSERT_EQ(unit->QueryInterface(IID_DspUnitInterface, &dsp), STATUS_SUCCESS);
    static_cast<DspUnitInterface*>(dsp)->Release();
}

struct RateCase {
    const char* What;
    RenderRates Rates;
    NTSTATUS Start;
    std::vector<ULONG> Offered;
};

// The 352T plays at 48000 Hz: a discrete list offers it whatever it names, a range only when
// the range holds it (else the render side is left out and the microphone starts alone), and a
// bound above it fails the streaming parse.
TEST_F(Chip352Q, The352TOffersFortyEightKilohertzOnlyWhereTheDescriptorAllowsIt) {
    const RateCase cases[] = {
        {"discrete 44100 and 48000", {{44100, 48000}}, STATUS_SUCCESS, {48000}},
        {"discrete 32000 alone", {{32000}}, STATUS_SUCCESS, {48000}},
        {"range 8000 to 48000", {{}, 8000, 48000}, STATUS_SUCCESS, {48000}},
        {"range 48000 to 48000", {{}, 48000, 48000}, STATUS_SUCCESS, {48000}},
        {"range 8000 to 32000 holds no 48000: a render side without formats", {{}, 8000, 32000}, STATUS_SUCCESS,
         {}},
        {"range 8000 to 96000", {{}, 8000, 96000}, STATUS_INVALID_PARAMETER, {}},
        {"range 48000 to 48001", {{}, 48000, 48001}, STATUS_INVALID_PARAMETER, {}},
    };
    for (const RateCase& c : cases) {
        if (!BuildHasHal(K::Hal352T)) break;
        SCOPED_TRACE(c.What);
        const NTSTATUS status = Start(K::Hal352T, Configuration(kHeadphones, kMicrophone, c.Rates));
        EXPECT_EQ(status, c.Start);
        if (NT_SUCCESS(status)) {
            ASSERT_EQ(device->Hal()->GetStreamEngineCount(), c.Offered.empty() ? 1u : 2u);
            EXPECT_EQ(Engine(0)->GetType(), c.Offered.empty() ? kEngineDirectionCapture : kEngineDirectionRender);
            if (!c.Offered.empty()) {
                EXPECT_EQ(Rates(0), c.Offered);
            }
        }
    }
    // The 352Q keeps the class rates.
    ASSERT_EQ(Start(K::Hal352Q, Configuration(kHeadphones, kMicrophone, {{}, 8000, 32000})), STATUS_SUCCESS);
    EXPECT_EQ(Rates(0), (std::vector<ULONG>{8000, 11025, 16000, 22050, 32000}));
}

// Whole records or an error on both chip terminals; the record's words are all set.
TEST_F(Chip352Q, JackDescriptionsAreWholeRecordsOrRefused) {
    ASSERT_EQ(Start(K::Hal352Q, Configuration(kSpeaker, kMicrophone)), STATUS_SUCCESS);
    const JackDescriptionRecord pink = {3, 0xFF0080, 1, 1, 0, 0, 0, 1, 0};
    const JackDescriptionRecord green = {3, 0x00FF00, 1, 1, 0, 0, 0, 1, 0};
    for (const auto& [id, expected] : {std::pair{kInputId, pink}, std::pair{kOutputId, green}}) {
        SCOPED_TRACE(id);
        TerminalInterface* terminal = Terminal(id);
        ULONG jacks = 9;
        EXPECT_EQ(terminal->GetJackCount(&jacks, 0), STATUS_SUCCESS);
        EXPECT_EQ(jacks, 1u);
        EXPECT_EQ(terminal->GetJackCount(&jacks, 1), STATUS_SUCCESS);
        EXPECT_EQ(jacks, 0u) << "no second entry";
        JackDescriptionRecord jack;
        std::memset(&jack, 0xA5, sizeof(jack));
        const JackDescriptionRecord untouched = jack;
        EXPECT_EQ(terminal->GetJackDescription(35, &jack, 0), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 0xFFFFFFFF), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescription(0, &jack, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(terminal->GetJackDescription(sizeof(jack), nullptr, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(&jack, &untouched, sizeof(jack)), 0);
        ASSERT_EQ(terminal->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
        EXPECT_EQ(std::memcmp(&jack, &expected, sizeof(jack)), 0);
        EXPECT_EQ(terminal->GetTerminalInfo(nullptr), STATUS_NOT_IMPLEMENTED);
    }
}

// The type list holds the descriptor's type alone; a selection stays in it and sends nothing to
// the device.
TEST_F(Chip352Q, TypeSelectionStaysInTheOwnListAndSendsNothing) {
    ASSERT_EQ(Start(K::Hal352Q, Configuration(kSpeaker, kMicrophone)), STATUS_SUCCESS);
    TerminalInterface* speaker = Terminal(kOutputId);
    ULONG count = 0;
    ULONG types[4] = {};
    ASSERT_EQ(speaker->GetTerminalTypeCount(&count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    ASSERT_EQ(speaker->GetTerminalTypeValueArray(types), STATUS_SUCCESS);
    EXPECT_EQ(types[0], ULONG(kTerminalSpeaker));
    const size_t requests = device->Device().Log().size();
    EXPECT_EQ(speaker->SetTerminalTypeValue(kTerminalHeadphone), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(speaker->SetTerminalTypeValue(kTerminalSpeaker), STATUS_SUCCESS);
    EXPECT_EQ(Terminal(kInputId)->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(device->Device().Log().size(), requests);
}

// The microphone asks for the device's jack list it never needs: no answer is no jack list,
// but a list announced and then not delivered fails the 352Q's start (the 4M31 goes on).
TEST_F(Chip352Q, AJackListAnnouncedAndNotDeliveredFailsTheMicrophone) {
    const auto jackRequest = [](uint16_t length) {
        return [length](const testbed::SetupPacket& s) {
            return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x02FF && (s.index >> 8) == kInputId &&
                   s.length == length;
        };
    };
    struct Case {
        UsbHalKind Hal;
        bool Announced;
        NTSTATUS Start;
    } cases[] = {
        {K::Hal352Q, false, STATUS_SUCCESS},
        {K::Hal352Q, true, STATUS_UNSUCCESSFUL},
        {K::Hal4M31, true, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << (c.Announced ? " announced" : " silent"));
        Plug(c.Hal, Configuration(kHeadphones, kMicrophone));
        if (c.Announced) {
            device->Device().Script({.match = jackRequest(9),
                                     .action = testbed::RequestScript::Action::Answer,
                                     .data = {2, 0, 0, 0, 0, 0, 0, 0, 0}});
            device->Device().Script(
                {.match = jackRequest(17), .action = testbed::RequestScript::Action::Fail, .data = {}});
        } else {
            device->Device().Script(
                {.match = jackRequest(9), .action = testbed::RequestScript::Action::Stall, .data = {}});
        }
        EXPECT_EQ(device->Start(), c.Start);
    }
}

// Start and Stop start no status thread and restore nothing: the device hears nothing.
TEST_F(Chip352Q, StartAndStopLeaveTheDeviceAlone) {
    for (UsbHalKind hal : {K::Hal352Q, K::Hal352T}) {
        if (!BuildHasHal(hal)) continue;
        ASSERT_EQ(Start(hal, Configuration(kHeadphones, kMicrophone)), STATUS_SUCCESS);
        const size_t requests = device->Device().Log().size();
        EXPECT_EQ(device->Hal()->Start(), STATUS_SUCCESS);
        EXPECT_EQ(device->Hal()->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(device->Hal()->Stop(), STATUS_SUCCESS);
        EXPECT_EQ(device->Device().Log().size(), requests) << UsbHalClass(hal).Name;
    }
}

// With S/PDIF as a second type the terminal has a node per type and the output pin type unit.
TEST_F(Chip352Q, ASecondTypeAddsItsNodeAndTheOutputPinTypeUnit) {
    ASSERT_EQ(Start(K::Hal352Q, Configuration(kLineConnector, kMicrophone)), STATUS_SUCCESS);
    const std::vector<uint8_t> configuration =
        UacDescriptorBuilder().AcInterface(0).OutputTerminal(9, kHeadphones, 1).Build();
    size_t at = configuration[0];
    while (configuration[at + 1] != 0x24 || configuration[at + 2] != 0x03) at += configuration[at];
    const UCHAR* terminal = configuration.data() + at;
    CAudioHal* hal = device->HalObject();
    const ULONG first = hal->GetUnitCount();
    auto* unit = new (NonPagedPoolNx, kTagUac1) CUSB352QOutputTerminal(nullptr, 0);
    unit->AddRef();
    ASSERT_EQ(unit->Init(terminal, hal, TRUE, TRUE), STATUS_SUCCESS);
    std::vector<ULONG> added;
    for (ULONG id = first; id < hal->GetUnitCount(); ++id) {
        UnitInterface* child = nullptr;
        ASSERT_EQ(hal->GetUnit(id, &child), STATUS_SUCCESS);
        added.push_back(child->GetUnitType());
    }
    EXPECT_EQ(added, (std::vector<ULONG>{kUnitOutputTerminal, kUnitOutputTerminal, kUnitOutputPinType, kUnitValueArray}));
    ULONG types[4] = {};
    ASSERT_EQ(unit->GetTerminalTypeValueArray(types), STATUS_SUCCESS);
    EXPECT_EQ(types[0], ULONG(kTerminalHeadphone));
    EXPECT_EQ(types[1], ULONG(kTerminalSpdif));
    ULONG jacks = 9;
    EXPECT_EQ(unit->GetJackCount(&jacks, 1), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 0u) << "S/PDIF has no jack";
    device.reset();
    unit->Release();
}

}  // namespace
