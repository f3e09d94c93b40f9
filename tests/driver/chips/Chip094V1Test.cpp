// The 094V1 family on a virtual headset: which classes each variant's parsers create for which
// terminal, the render channel count that follows, the formats and stream classes it gives;
// the terminals' own lists and refusals; the customer volume's floor to the grid; and the
// Brannoch surround unit against the plain chip effect unit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

#include "chips/common/ChipCaptureStream.h"
#include "Chip094V1Fixture.h"
#include "chips/common/ChipRenderStream.h"
#include "FirstBuildOnly.h"
#include "chips/094v1/Hal094V1.h"
#include "chips/094v1/USB094V1Units.h"
#include "interfaces/UnitInterfaces.h"
#include "interfaces/UnitTypes.h"
#include "core/AdapterDeviceFixture.h"
#include "core/CoreTestSupport.h"
#include "uac1/Uac1HalFixture.h"
#include <testing/platform.h>

namespace {

using uac1test::UacDescriptorBuilder;

constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kHeadphones = 0x0302;
constexpr ULONG kFeatureId = 2;
constexpr ULONG kOutputId = 3;
constexpr ULONG kInputId = 4;
constexpr LONG kDb = 65536;

using Chip094V1 = chiptest::Chip094V1Fixture;

uint64_t Outstanding(ULONG tag) {
    uint64_t blocks = 0;
    for (const auto& usage : platform::OutstandingPool())
        if (usage.tag == tag) blocks += usage.count;
    return blocks;
}

enum class Effect { None, Plain, Surround };

struct ParseCase {
    UsbHalKind Hal;
    uint16_t OutputType;
    bool ChipTerminal;
    bool CustomerFeature;  // the floor-volume feature unit
    bool ChipCapture;
    Effect EffectKind;
};

// Headphones make the render side 7.1 on every variant; a speaker only on the B variant, and
// Brannoch without a headphone terminal stays stereo rather than at zero channels.
TEST_F(Chip094V1, EachVariantCreatesItsClassesAndRenderSide) {
    SKIP_IN_SECOND_BUILD("the second build's 094V1 variants take other output types");
    using K = UsbHalKind;
    const ParseCase cases[] = {
        {K::Hal094V1, kHeadphones, true, false, true, Effect::Plain},
        {K::Hal094V1, kSpeaker, false, false, true, Effect::None},
        {K::Hal094V1B, kSpeaker, true, true, true, Effect::Plain},
        {K::Hal094V1C, kHeadphones, true, true, true, Effect::Plain},
        {K::Hal094V1D, kSpeaker, false, true, true, Effect::None},
        {K::HalDuvik094V1, kHeadphones, true, true, true, Effect::Plain},
        {K::HalBrannoch094V1, kHeadphones, true, false, false, Effect::Surround},
        {K::HalBrannoch094V1, kSpeaker, false, false, false, Effect::None},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " output 0x" << std::hex << c.OutputType);
        ASSERT_EQ(Start(c.Hal, c.OutputType), STATUS_SUCCESS);
        EXPECT_EQ(dynamic_cast<CUSB094V1OutputTerminalUnit*>(UsbUnit(kOutputId)) != nullptr, c.ChipTerminal);
        EXPECT_NE(dynamic_cast<CUSB094V1InputTerminalUnit*>(UsbUnit(kInputId)), nullptr);
        EXPECT_EQ(dynamic_cast<CUSBAb094V1FeatureUnit*>(UsbUnit(kFeatureId)) != nullptr, c.CustomerFeature);

        const ULONG channels = c.ChipTerminal ? 8 : 2;
        EXPECT_EQ(RenderChannelCount(), channels);
        EXPECT_EQ(dynamic_cast<CUSB094V1Render*>(Engine(0)) != nullptr, c.ChipTerminal);
        EXPECT_EQ(dynamic_cast<CUSBChipCapture10*>(Engine(1)) != nullptr, c.ChipCapture);
        EXPECT_NE(dynamic_cast<CUSBStream10Capture*>(Engine(1)), nullptr);
        const std::vector<WAVEFORMATEXTENSIBLE> formats = device->EngineFormats(0);
        EXPECT_EQ(formats.size(), 2u);
        for (const WAVEFORMATEXTENSIBLE& format : formats) {
            EXPECT_EQ(format.Format.nChannels, channels);
            EXPECT_EQ(format.dwChannelMask, c.ChipTerminal ? 0x63Fu : 0x3u);
            EXPECT_EQ(format.Format.nBlockAlign, channels * 2);
        }
        for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(1)) EXPECT_EQ(format.Format.nChannels, 1);

        CChipEffectUnit* effect = EffectUnit();
        EXPECT_EQ(effect != nullptr, c.EffectKind != Effect::None);
        EXPECT_EQ(dynamic_cast<CUSBBrannoch094V1SurroundUnit*>(effect) != nullptr, c.EffectKind == Effect::Surround);
        EXPECT_EQ(dynamic_cast<CUSB4M31EffectUnit*>(effect) != nullptr, c.EffectKind == Effect::Plain);
        EXPECT_GT(Outstanding(kTag94V1), 0u) << "the microphone's node at least carries the family's unit tag";
        device.reset();
    }
}

// The render engine holds the path from the streaming terminal to the headphones: the feature
// unit's volume and mute and the terminal's effect unit, which its chip stream runs.
TEST_F(Chip094V1, TheHeadphonePathCarriesVolumeMuteAndTheEffectUnitToTheRenderEngine) {
    SKIP_IN_SECOND_BUILD("the second build's feature units give feature controls, not sub-units");
    for (UsbHalKind hal : {UsbHalKind::Hal094V1, UsbHalKind::HalBrannoch094V1}) {
        SCOPED_TRACE(UsbHalClass(hal).Name);
        ASSERT_EQ(Start(hal, kHeadphones), STATUS_SUCCESS);
        std::vector<ULONG> types;
        for (const auto& [id, type] : device->EngineUnits(0)) types.push_back(type);
        for (ULONG type : {ULONG(kUnitVolume), ULONG(kUnitMute), ULONG(kUnitDevSpecific)})
            EXPECT_NE(std::find(types.begin(), types.end(), type), types.end()) << "unit type " << type;
        device.reset();
    }
}

// The 7.1 side is set before the terminal is made, so a failed allocation leaves it all the same.
TEST_F(Chip094V1, AHeadphoneTerminalWithoutMemoryFailsTheWalkAfterTheRenderSideTurnedSevenOne) {
    ASSERT_EQ(Start(UsbHalKind::Hal094V1, kSpeaker), STATUS_SUCCESS);
    ASSERT_EQ(RenderChannelCount(), 2u);
    const std::vector<uint8_t> configuration =
        UacDescriptorBuilder().AcInterface(0).OutputTerminal(9, kHeadphones, 1).InputTerminal(1, 0x0101).Build();
    const size_t interfaceAt = configuration[0];
    platform::FailPoolTag(kTagUac1);  // what the parsers allocate their units with
    const NTSTATUS status = device->HalObject()->UsbParseAudioControl10Interface(
        configuration.data() + interfaceAt, ULONG(configuration.size() - interfaceAt));
    platform::ClearFaults();
    EXPECT_EQ(status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RenderChannelCount(), 8u);
}

// A control the pool cannot hold is left out, the last one too: some allocation failure of the
// parse leaves a feature unit with its mute but without its volume, and the parse succeeds.
TEST_F(Chip094V1, AFeatureUnitWhoseLastControlFindsNoMemoryGoesOnWithout) {
    SKIP_IN_SECOND_BUILD("the second build's feature units give feature controls, not sub-units");
    const std::vector<uint8_t> configuration =
        UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(9, 1, {uac1test::Mute | uac1test::Volume}).Build();
    const size_t interfaceAt = configuration[0];
    const auto count = [&](ULONG type) {
        ULONG n = 0;
        for (const auto& [id, unitType] : device->HalUnits()) n += unitType == type;
        return n;
    };
    bool wentOnWithout = false;
    for (uint64_t nth = 1; nth < 40 && !wentOnWithout; ++nth) {
        ASSERT_EQ(Start(UsbHalKind::Hal094V1C, kHeadphones), STATUS_SUCCESS);
        const ULONG mutes = count(kUnitMute);
        const ULONG volumes = count(kUnitVolume);
        platform::FailCall(platform::Fault::Pool, nth);
        const NTSTATUS status = device->HalObject()->UsbParseAudioControl10Interface(
            configuration.data() + interfaceAt, ULONG(configuration.size() - interfaceAt));
        platform::ClearFaults();
        wentOnWithout = status == STATUS_SUCCESS && count(kUnitMute) == mutes + 1 && count(kUnitVolume) == volumes;
        device.reset();
    }
    EXPECT_TRUE(wentOnWithout);
}

TEST_F(Chip094V1, MicrophoneHasOnePinkJackAndFailsWhereThereIsNone) {
    ASSERT_EQ(Start(UsbHalKind::Hal094V1, kHeadphones), STATUS_SUCCESS);
    TerminalInterface* mic = Terminal(kInputId);
    ULONG jacks = 9, index = 0;
    EXPECT_EQ(mic->GetJackCount(&jacks, 0), STATUS_SUCCESS);
    EXPECT_EQ(jacks, 1u);
    EXPECT_EQ(mic->GetJackCount(&jacks, 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(jacks, 0u);
    EXPECT_EQ(mic->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
    EXPECT_EQ(index, kTerminalMicrophone);
    JackDescriptionRecord jack = {};
    ASSERT_EQ(mic->GetJackDescription(sizeof(jack), &jack, 0), STATUS_SUCCESS);
    const JackDescriptionRecord pink = {3, 0xFF0080, 1, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&jack, &pink, sizeof(jack)), 0);
    EXPECT_EQ(mic->GetTerminalInfo(nullptr), STATUS_NOT_IMPLEMENTED);
}

// Whole records or an error on both terminals: a short buffer is too small and left as it
// was, an entry without a jack is not there.
TEST_F(Chip094V1, JackDescriptionsAreWholeOrRefused) {
    ASSERT_EQ(Start(UsbHalKind::Hal094V1, kHeadphones), STATUS_SUCCESS);
    for (ULONG id : {kOutputId, kInputId}) {
        SCOPED_TRACE(id);
        JackDescriptionRecord jack;
        std::memset(&jack, 0xA5, sizeof(jack));
        const JackDescriptionRecord untouched = jack;
        EXPECT_EQ(Terminal(id)->GetJackDescription(35, &jack, 0), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Terminal(id)->GetJackDescription(sizeof(jack), &jack, 1), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(Terminal(id)->GetJackDescription(0, &jack, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(std::memcmp(&jack, &untouched, sizeof(jack)), 0);
    }
    JackDescriptionRecord green = {};
    ASSERT_EQ(Terminal(kOutputId)->GetJackDescription(sizeof(green), &green, 0), STATUS_SUCCESS);
    const JackDescriptionRecord expected = {3, 0x00FF00, 1, 1, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&green, &expected, sizeof(green)), 0);
}

TEST_F(Chip094V1, HeadphoneTypeSelectionStaysInTheOwnListAndSendsNothing) {
    ASSERT_EQ(Start(UsbHalKind::Hal094V1, kHeadphones), STATUS_SUCCESS);
    TerminalInterface* terminal = Terminal(kOutputId);
    const size_t requests = device->Device().Log().size();
    EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalSpeaker), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(terminal->SetTerminalTypeValue(kTerminalHeadphone), STATUS_SUCCESS);
    EXPECT_EQ(device->Device().Log().size(), requests);
    ULONG index = 0;
    EXPECT_EQ(terminal->GetTerminalTypeCurrentValue(&index), STATUS_SUCCESS);
    EXPECT_EQ(index, kTerminalHeadphone);
}

struct ReportCase {
    UsbHalKind Hal;
    std::vector<uint8_t> Reported;  // the current type the device answers
    NTSTATUS Start;
};

// A reported type outside the class's table fails the terminal and the probe.
TEST_F(Chip094V1, AReportedTypeOutsideTheTerminalsTableFailsTheStart) {
    SKIP_IN_SECOND_BUILD("the second build's 094V1 variants take other output types");
    const ReportCase cases[] = {
        {UsbHalKind::Hal094V1, {0x02, 0x04}, STATUS_UNSUCCESSFUL},  // headset
        {UsbHalKind::Hal094V1, {0x01, 0x03}, STATUS_SUCCESS},       // speaker
        {UsbHalKind::HalBrannoch094V1, {0x01, 0x03}, STATUS_UNSUCCESSFUL},
        {UsbHalKind::HalBrannoch094V1, {0x02, 0x03}, STATUS_SUCCESS},
    };
    for (const ReportCase& c : cases) {
        SCOPED_TRACE(testing::Message() << UsbHalClass(c.Hal).Name << " reports " << int(c.Reported[1]) << "/"
                                        << int(c.Reported[0]));
        Plug(c.Hal, kHeadphones);
        device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xC1 && s.request == 0x81 && s.value == 0x0800 &&
                                            (s.index >> 8) == kOutputId;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = c.Reported});
        EXPECT_EQ(device->Start(), c.Start);
    }
}

// --- the customer volume ---

class Chip094V1Volume : public Chip094V1 {
protected:
    void SetUp() override { SKIP_IN_SECOND_BUILD("the second build gives volume a feature control of its own"); }
    VolumeInterface* Volume() {
        for (ULONG i = 0; i < device->Hal()->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            PVOID face = nullptr;
            EXPECT_EQ(device->Hal()->GetUnit(i, &unit), STATUS_SUCCESS);
            if (unit->GetUnitType() == kUnitVolume && NT_SUCCESS(unit->QueryInterface(IID_VolumeInterface, &face))) {
                static_cast<VolumeInterface*>(face)->Release();
                return static_cast<VolumeInterface*>(face);
            }
        }
        return nullptr;
    }
    // The value of the last volume SET_CUR to the master channel of the render feature unit, 16.16 dB.
    std::optional<LONG> Sent() {
        std::optional<LONG> sent;
        for (const testbed::RequestLogEntry& entry : device->Device().Log()) {
            if (entry.setup.requestType == 0x21 && entry.setup.request == 0x01 && entry.setup.value == 0x0200 &&
                (entry.setup.index >> 8) == kFeatureId && entry.data.size() == 2) {
                const int16_t raw = int16_t(entry.data[0] | (entry.data[1] << 8));
                sent = raw == int16_t(0x8000) ? LONG(0x80000000) : LONG(raw) * 256;
            }
        }
        return sent;
    }
    void StartWithMaximum(int8_t maximumDb) {
        Plug(UsbHalKind::Hal094V1C, kHeadphones);
        device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                     return s.requestType == 0xA1 && s.request == 0x83 && (s.value >> 8) == 2 &&
                                            (s.index >> 8) == kFeatureId;
                                 },
                                 .action = testbed::RequestScript::Action::Answer,
                                 .data = {0x00, uint8_t(maximumDb)}});
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        ASSERT_NE(Volume(), nullptr);
    }
};

struct VolumeCase {
    LONG Requested;
    LONG Sent;
    LONG Cached;
};

// [-60 dB, +12 dB] in 1 dB steps: the step at or below the request is sent, on either side of
// zero, and the request (clamped) is what the unit reads back.
TEST_F(Chip094V1Volume, SendsTheGridStepAtOrBelowAndKeepsTheRequest) {
    StartWithMaximum(12);
    const VolumeCase cases[] = {
        {-5 * kDb / 2, -3 * kDb, -5 * kDb / 2}, {-2 * kDb, -2 * kDb, -2 * kDb},
        {5 * kDb / 2, 2 * kDb, 5 * kDb / 2},    {1, 0, 1},
        {20 * kDb, 12 * kDb, 12 * kDb},         {-61 * kDb, -60 * kDb, -60 * kDb},
        {LONG(0x80000000), LONG(0x80000000), LONG(0x80000000)},
    };
    for (const VolumeCase& c : cases) {
        SCOPED_TRACE(c.Requested);
        ASSERT_EQ(Volume()->SetVolumeValue(0, c.Requested), STATUS_SUCCESS);
        EXPECT_EQ(Sent(), c.Sent);
        LONG cached = 0;
        EXPECT_EQ(Volume()->GetVolumeValue(0, &cached), STATUS_SUCCESS);
        EXPECT_EQ(cached, c.Cached);
    }
    EXPECT_EQ(Volume()->SetVolumeValue(2, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(Chip094V1Volume, ADeviceRefusalIsReturnedAndKeepsTheValue) {
    StartWithMaximum(0);
    ASSERT_EQ(Volume()->SetVolumeValue(0, -4 * kDb), STATUS_SUCCESS);
    device->Device().Script({.match = [](const testbed::SetupPacket& s) {
                                 return s.requestType == 0x21 && s.request == 0x01 && (s.value >> 8) == 2;
                             },
                             .action = testbed::RequestScript::Action::Stall,
                             .data = {}});
    EXPECT_FALSE(NT_SUCCESS(Volume()->SetVolumeValue(0, -9 * kDb)));
    LONG cached = 0;
    EXPECT_EQ(Volume()->GetVolumeValue(0, &cached), STATUS_SUCCESS);
    EXPECT_EQ(cached, -4 * kDb);
}

// --- the Brannoch surround unit ---

constexpr ULONG kFrames = 512;

class NoSwitchOwner : public FeatureOnOffInterface, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    NoSwitchOwner() : CUnknown(nullptr) {}
    NTSTATUS GetOnOffValue(ULONG, ULONG, UCHAR*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS SetOnOffValue(ULONG, ULONG, UCHAR) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS GetNumOfSupportOnOffChannel(ULONG, ULONG*) override { return STATUS_UNSUCCESSFUL; }
    NTSTATUS InitFeatureUnit() override { return STATUS_SUCCESS; }
};

NTSTATUS NoSwitchOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
    *out = nullptr;
    if (!IsEqualGUID(iid, IID_FeatureOnOffInterface)) return STATUS_INVALID_PARAMETER;
    return AnswerInterface(static_cast<FeatureOnOffInterface*>(this), out);
}

// Blocks of a different tone per channel, run through a unit switched as asked from the start.
template <class Unit>
std::vector<std::vector<float>> RunBlocks(coretest::AdapterDevice& adapter, FeatureOnOffInterface* owner, UCHAR on,
                                    ULONG blocks) {
    const WAVEFORMATEXTENSIBLE format = coretest::Pcm(6, 48000, 16);
    coretest::Held<Unit> unit = coretest::Make<Unit>(nullptr, 7);
    EXPECT_EQ(unit->Init(owner, 140, adapter.Fdo()), STATUS_SUCCESS);
    EXPECT_TRUE(unit->Processes());
    EXPECT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
    EXPECT_EQ(unit->SetSwitchValue(on), STATUS_SUCCESS);
    std::vector<std::vector<float>> out(6, std::vector<float>(kFrames));
    for (ULONG b = 0; b < blocks; ++b) {
        float* channels[6];
        for (ULONG c = 0; c < 6; ++c) {
            for (ULONG i = 0; i < kFrames; ++i) out[c][i] = 0.3f * std::sin(0.01f * float((c + 1) * (b * kFrames + i)));
            channels[c] = out[c].data();
        }
        EXPECT_EQ(unit->Process(&format, channels, kFrames), STATUS_SUCCESS);
    }
    return out;
}

// The surround pass runs on the wet set only: off, both units give the plain down-mix alike;
// on, the Brannoch unit's pair differs from the plain unit's.
TEST(Chip094V1Surround, RendersTheWetSetThroughTheSurroundEffectOnly) {
    coretest::AdapterDevice adapter;
    coretest::Held<NoSwitchOwner> owner = coretest::Make<NoSwitchOwner>();
    FeatureOnOffInterface* face = owner.get();
    EXPECT_EQ((RunBlocks<CUSBBrannoch094V1SurroundUnit>(adapter, face, 0, 3)), (RunBlocks<CUSB4M31EffectUnit>(adapter, face, 0, 3)));
    const auto surround = RunBlocks<CUSBBrannoch094V1SurroundUnit>(adapter, face, 1, 3);
    const auto plain = RunBlocks<CUSB4M31EffectUnit>(adapter, face, 1, 3);
    EXPECT_NE(surround[0], plain[0]);
    EXPECT_NE(surround[1], plain[1]);
}

// Parameter ranges from user mode are checked without wrap: a start past the two parameters
// with a count that would wrap it back is refused and changes nothing.
TEST(Chip094V1Surround, ParameterRangesThatWouldWrapAreRefused) {
    coretest::AdapterDevice adapter;
    coretest::Held<NoSwitchOwner> owner = coretest::Make<NoSwitchOwner>();
    coretest::Held<CUSBBrannoch094V1SurroundUnit> unit = coretest::Make<CUSBBrannoch094V1SurroundUnit>(nullptr, 7);
    ASSERT_EQ(unit->Init(static_cast<FeatureOnOffInterface*>(owner.get()), 140, adapter.Fdo()), STATUS_SUCCESS);
    LONG values[2] = {1, 1};
    EXPECT_EQ(unit->SetParamValue(0xFFFFFFFF, 2, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->GetParamValue(1, 0xFFFFFFFF, values), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(unit->SetParamValue(1, 1, values), STATUS_SUCCESS);
    LONG read[2] = {-1, -1};
    EXPECT_EQ(unit->GetParamValue(0, 2, read), STATUS_SUCCESS);
    EXPECT_EQ(read[1], 1);
}

}  // namespace
