// One judgment of every streaming setting in both classes and both directions, checked at the
// device: a setting is offered only where the stream can pace its endpoint's interval, its audio
// goes to the data endpoint the parse chose (a feedback endpoint of the wrong direction is none),
// a second interface on an endpoint another one streams on is left out, and both classes check
// a format the same way (UAC2 IEEE float is published and streams as UAC1's is).
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <functional>
#include <string>
#include <vector>

#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "stream/UsbStream.h"
#include "uac1/StreamClient.h"
#include "uac1/Uac1HalFixture.h"
#include "uac1/UacDescriptorBuilder.h"

namespace {

using uac1test::RunningClient;
using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;
using uac1test::UacDescriptorBuilder;
using namespace uac2test;

using Bytes = std::vector<uint8_t>;

// Calls edit for each descriptor of that type and at least minLength bytes with the interface
// number and alternate setting it belongs to.
void EditDescriptors(Bytes& configuration, uint8_t type, uint8_t minLength,
                     const std::function<void(uint8_t, uint8_t, uint8_t*)>& edit) {
    uint8_t number = 0;
    uint8_t alternate = 0;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        uint8_t* d = &configuration[at];
        if (d[1] == 0x04 && d[0] >= 9) {
            number = d[2];
            alternate = d[3];
        } else if (d[1] == type && d[0] >= minLength) {
            edit(number, alternate, d);
        }
    }
}

void EditEndpoints(Bytes& configuration, const std::function<void(uint8_t, uint8_t, uint8_t*)>& edit) {
    EditDescriptors(configuration, 0x05, 7, edit);
}

// bTerminalLink of the AS general descriptors of one interface's setting (every setting when
// alternate is 0xFF).
void SetTerminalLink(Bytes& configuration, uint8_t number, uint8_t alternate, uint8_t link) {
    EditDescriptors(configuration, 0x24, 4, [&](uint8_t n, uint8_t a, uint8_t* d) {
        if (n == number && (alternate == 0xFF || a == alternate) && d[2] == 0x01) d[3] = link;
    });
}

// The configuration's descriptors cut at each interface descriptor: the configuration header
// (and an association) first, then one run per alternate setting.
std::vector<Bytes> SettingRuns(const Bytes& configuration) {
    std::vector<Bytes> runs(1);
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        if (configuration[at + 1] == 0x04) runs.emplace_back();
        runs.back().insert(runs.back().end(), configuration.begin() + at, configuration.begin() + at + configuration[at]);
    }
    return runs;
}

// The runs as one configuration, its wTotalLength theirs.
Bytes Joined(const std::vector<Bytes>& runs) {
    Bytes configuration;
    for (const Bytes& run : runs) configuration.insert(configuration.end(), run.begin(), run.end());
    configuration[2] = uint8_t(configuration.size());
    configuration[3] = uint8_t(configuration.size() >> 8);
    return configuration;
}

bool IsDataEndpoint(const uint8_t* endpoint) { return (endpoint[3] & 0x03) == 1 && (endpoint[3] >> 4 & 0x03) != 1; }

// bInterval of the data endpoints of one interface's setting (every setting when alternate is 0).
void SetDataInterval(Bytes& configuration, uint8_t number, uint8_t alternate, uint8_t interval) {
    EditEndpoints(configuration, [&](uint8_t n, uint8_t a, uint8_t* endpoint) {
        if (n == number && (alternate == 0 || a == alternate) && IsDataEndpoint(endpoint)) {
            endpoint[6] = interval;
        }
    });
}

// The units of a UAC1 headset: headphones behind feature unit 2, microphone behind 5.
UacDescriptorBuilder Uac1Units() {
    UacDescriptorBuilder b;
    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
    b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
    return b;
}

// Interface 1 renders 16-bit stereo at 48 and 44.1 kHz on OUT 0x01 (feedback on 0x81), interface
// 2 captures 16-bit mono at 48 kHz on IN 0x82; endpoints large enough for any interval.
Bytes Uac1Headset() {
    UacDescriptorBuilder b = Uac1Units();
    b.AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100});
    b.IsoEndpoint(0x01, 392, 0x81);
    b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
    return b.Build();
}

// The units of a UAC2 headset: clock 10, headphones behind feature unit 2, microphone behind 5.
Uac2DescriptorBuilder Uac2Units() {
    Uac2DescriptorBuilder b;
    b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume}).OutputTerminal(3, 0x0302, 2, 10);
    b.InputTerminal(4, 0x0201, 10, 1).FeatureUnit(5, 4, {kMuteVolume}).OutputTerminal(6, 0x0101, 5, 10);
    return b;
}

// The same shape in UAC2: render on OUT 0x02 with feedback on 0x89, capture on IN 0x83.
Bytes Uac2Headset(uint8_t captureSettings = 1) {
    Uac2DescriptorBuilder b = Uac2Units();
    b.NextDataEndpoint(392).Streaming(1, 1, 2, {{2, 16}});
    b.NextDataEndpoint(196);
    if (captureSettings == 2) {
        b.Streaming(2, 6, 1, {{2, 16}, {2, 16}}, false);
    } else {
        b.Streaming(2, 6, 1, {{2, 16}}, false);
    }
    return b.Build();
}

TestDeviceOptions Options(bool uac2, bool highSpeed) {
    TestDeviceOptions options = uac2 ? Uac2Options() : TestDeviceOptions{};
    options.HighSpeed = highSpeed;
    return options;
}

constexpr uint8_t kUac1Render = 0x01;
constexpr uint8_t kUac1Capture = 0x82;
constexpr uint8_t kUac2Render = 0x02;
constexpr uint8_t kUac2Capture = 0x83;
constexpr LONGLONG kLeadMs = 20;    // the stream's start lies behind it
constexpr LONGLONG kWindowMs = 100;

// The index of the engine of that direction; -1 when there is none.
int EngineOf(const Uac1HalFixture& device, ULONG direction) {
    const std::vector<ULONG> directions = device.StreamableEngineDirections();
    for (size_t i = 0; i < directions.size(); ++i) {
        if (directions[i] == direction) {
            return int(i);
        }
    }
    return -1;
}

// Streams the engine's first format for the window and gives what each endpoint moved in it, in
// frames of that format.
std::vector<uint64_t> StreamFirstFormat(Uac1HalFixture& device, int engine, const std::vector<uint8_t>& endpoints,
                                        WAVEFORMATEXTENSIBLE* format) {
    *format = device.EngineFormats(ULONG(engine)).at(0);
    std::vector<uint64_t> frames(endpoints.size());
    RunningClient client(device.EngineStream(ULONG(engine)), *format, 2);
    EXPECT_EQ(client.Status, STATUS_SUCCESS);
    platform::AdvanceMs(kLeadMs);
    std::vector<uint64_t> before;
    for (uint8_t endpoint : endpoints) before.push_back(device.Device().Endpoints().Tally(endpoint).frames);
    platform::AdvanceMs(kWindowMs);
    for (size_t i = 0; i < endpoints.size(); ++i) {
        frames[i] = device.Device().Endpoints().Tally(endpoints[i]).frames - before[i];
    }
    return frames;
}

// What the rate moves in the window, give or take a packet's share.
void ExpectWindowOfRate(uint64_t frames, ULONG rate) {
    const double expected = double(rate) * kWindowMs / 1000;
    EXPECT_NEAR(double(frames), expected, expected * 0.03) << rate << " Hz";
}

struct IntervalCase {
    bool Uac2;
    bool HighSpeed;
    bool Capture;
    uint8_t Interval;
    bool Offered;
};

std::string Describe(const IntervalCase& c) {
    std::string text = c.Uac2 ? "UAC2 " : "UAC1 ";
    text += c.HighSpeed ? "high-speed " : "full-speed ";
    text += c.Capture ? "capture" : "render";
    text += ", bInterval ";
    text += std::to_string(c.Interval);
    return text;
}

// At high speed bInterval 1 to 4 serves the endpoint 8, 4, 2 or 1 times a frame; 0 is no interval
// and 5 and above serve it less often than the stream sends. At full speed every frame serves it.
TEST(StreamSettingJudgment, OnlyAnIntervalTheStreamPacesIsOfferedAndItStreams) {
    std::vector<IntervalCase> cases;
    for (bool uac2 : {false, true}) {
        for (bool capture : {false, true}) {
            for (uint8_t interval : {0, 1, 4, 5, 16, 255}) {
                cases.push_back({uac2, true, capture, interval, interval >= 1 && interval <= 4});
            }
            cases.push_back({uac2, false, capture, 1, true});
        }
    }
    for (const IntervalCase& c : cases) {
        SCOPED_TRACE(Describe(c));
        {
            Bytes configuration = c.Uac2 ? Uac2Headset() : Uac1Headset();
            SetDataInterval(configuration, c.Capture ? 2 : 1, 0, c.Interval);
            Uac1HalFixture device(configuration, Options(c.Uac2, c.HighSpeed));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            const ULONG direction = c.Capture ? kEngineDirectionCapture : kEngineDirectionRender;
            const int engine = EngineOf(device, direction);
            ASSERT_NE(EngineOf(device, c.Capture ? kEngineDirectionRender : kEngineDirectionCapture), -1)
                << "the other direction starts";
            if (!c.Offered) {
                EXPECT_EQ(engine, -1) << "an interface without a format it can stream is left out";
                continue;
            }
            ASSERT_NE(engine, -1);
            const uint8_t endpoint =
                c.Uac2 ? (c.Capture ? kUac2Capture : kUac2Render) : (c.Capture ? kUac1Capture : kUac1Render);
            WAVEFORMATEXTENSIBLE format = {};
            const std::vector<uint64_t> frames = StreamFirstFormat(device, engine, {endpoint}, &format);
            ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// Setting 1's interval cannot be paced and setting 2's can: the microphone streams on setting 2.
TEST(StreamSettingJudgment, AMicrophoneStreamsOnTheSettingWhoseIntervalItPaces) {
    for (bool uac2 : {false, true}) {
        SCOPED_TRACE(uac2 ? "UAC2" : "UAC1");
        Bytes configuration;
        if (uac2) {
            configuration = Uac2Headset(2);
        } else {
            UacDescriptorBuilder b;
            b.AcInterface(0).InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
            b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
            b.AsInterface(2, 2).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
            configuration = b.Build();
        }
        SetDataInterval(configuration, 2, 1, 5);
        SetDataInterval(configuration, 2, 2, 1);
        Uac1HalFixture device(configuration, Options(uac2, true));
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        const int engine = EngineOf(device, kEngineDirectionCapture);
        ASSERT_NE(engine, -1);
        auto* stream = static_cast<CUSBStream*>(device.EngineStream(ULONG(engine)));
        for (const WAVEFORMATEXTENSIBLE& format : device.EngineFormats(ULONG(engine))) {
            ULONG alternate = 0;
            ASSERT_EQ(stream->FindAlternateSetting(&format, &alternate), STATUS_SUCCESS);
            EXPECT_EQ(alternate, 2u);
        }
        WAVEFORMATEXTENSIBLE format = {};
        const std::vector<uint64_t> frames =
            StreamFirstFormat(device, engine, {uint8_t(uac2 ? kUac2Capture : kUac1Capture)}, &format);
        ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
        EXPECT_EQ(device.Device().CountRequests([](const testbed::SetupPacket& s) {
                      return s.requestType == 0x01 && s.request == 0x0B && s.index == 2 && s.value == 1;
                  }),
                  0u)
            << "setting 1 is never selected";
    }
}

// The render setting's feedback endpoint is declared OUT: it is no feedback endpoint, the setting
// streams unpaced, and every frame reaches the data endpoint.
TEST(StreamSettingJudgment, RenderAudioGoesToTheDataEndpointWhateverElseTheSettingDeclares) {
    struct Row {
        bool Uac2;
        bool FeedbackOut;
    };
    for (const Row& row : {Row{false, false}, Row{false, true}, Row{true, false}, Row{true, true}}) {
        SCOPED_TRACE(std::string(row.Uac2 ? "UAC2" : "UAC1") + (row.FeedbackOut ? ", feedback declared OUT" : ""));
        {
            Bytes configuration = row.Uac2 ? Uac2Headset() : Uac1Headset();
            const uint8_t feedback = row.Uac2 ? 0x89 : 0x81;
            const uint8_t outFeedback = row.Uac2 ? 0x09 : 0x03;
            if (row.FeedbackOut) {
                EditEndpoints(configuration, [&](uint8_t, uint8_t, uint8_t* endpoint) {
                    if (endpoint[2] == feedback) endpoint[2] = outFeedback;
                    if (endpoint[0] >= 9 && endpoint[8] == feedback) endpoint[8] = outFeedback;
                });
            }
            Uac1HalFixture device(configuration, Options(row.Uac2, row.Uac2));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            const int engine = EngineOf(device, kEngineDirectionRender);
            ASSERT_NE(engine, -1);
            const uint8_t data = row.Uac2 ? kUac2Render : kUac1Render;
            WAVEFORMATEXTENSIBLE format = {};
            const std::vector<uint64_t> frames = StreamFirstFormat(device, engine, {data, outFeedback}, &format);
            ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
            EXPECT_EQ(frames[1], 0u) << "nothing goes to the other OUT endpoint";
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A second render interface names the first one's data endpoint: it is left out, and the first
// streams alone on the endpoint.
TEST(StreamSettingJudgment, ASecondInterfaceOnAnotherInterfacesEndpointIsLeftOut) {
    for (bool uac2 : {false, true}) {
        SCOPED_TRACE(uac2 ? "UAC2" : "UAC1");
        Bytes configuration;
        if (uac2) {
            Uac2DescriptorBuilder b = Uac2Units();
            b.InputTerminal(7, 0x0101, 10, 2).FeatureUnit(8, 7, {kMuteVolume}).OutputTerminal(9, 0x0301, 8, 10);
            b.NextDataEndpoint(392).Streaming(1, 1, 2, {{2, 16}});
            b.NextDataEndpoint(196).Streaming(2, 6, 1, {{2, 16}}, false);
            b.NextDataEndpoint(392).Streaming(3, 7, 2, {{2, 16}});
            configuration = b.Build();
            EditEndpoints(configuration, [](uint8_t number, uint8_t, uint8_t* endpoint) {
                if (number == 3 && endpoint[2] == 0x04) endpoint[2] = kUac2Render;
            });
        } else {
            UacDescriptorBuilder b;
            b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
            b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
            b.InputTerminal(7, 0x0101).FeatureUnit(8, 7, {uac1test::Mute}).OutputTerminal(9, 0x0301, 8);
            b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 392);
            b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
            b.AsInterface(3, 0).AsInterface(3, 1).AsGeneral(7).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 392);
            configuration = b.Build();
        }
        Uac1HalFixture device(configuration, Options(uac2, uac2));
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        EXPECT_EQ(device.StreamableEngineDirections(),
                  (std::vector<ULONG>{kEngineDirectionRender, kEngineDirectionCapture}));
        const int engine = EngineOf(device, kEngineDirectionRender);
        ASSERT_NE(engine, -1);
        EXPECT_EQ(static_cast<CUSBStream*>(device.EngineStream(ULONG(engine)))->FindSetting(1)->InterfaceNumber, 1);
    }
}

// A headset whose two paths each run through an effect unit or a sampling-rate converter starts
// and streams both ways at the device's rate.
TEST(StreamSettingJudgment, PathsThroughEffectUnitsAndRateConvertersStreamBothWays) {
    for (bool converter : {false, true}) {
        SCOPED_TRACE(converter ? "sampling-rate converters" : "effect units");
        {
            Uac2DescriptorBuilder b;
            b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2);
            converter ? b.RateConverter(7, 1, 10, 10) : b.Effect(7, 1);
            b.FeatureUnit(2, 7, {kMuteVolume, 0, 0}).OutputTerminal(3, 0x0302, 2, 10).InputTerminal(4, 0x0201, 10, 1);
            converter ? b.RateConverter(8, 4, 10, 10) : b.Effect(8, 4);
            b.FeatureUnit(5, 8, {kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10);
            b.NextDataEndpoint(392).Streaming(1, 1, 2, {{2, 16}});
            b.NextDataEndpoint(196).Streaming(2, 6, 1, {{2, 16}}, false);
            Uac1HalFixture device(b.Build(), Options(true, true));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            for (const auto& [direction, endpoint] : {std::pair{kEngineDirectionRender, kUac2Render},
                                                      std::pair{kEngineDirectionCapture, kUac2Capture}}) {
                SCOPED_TRACE(direction == kEngineDirectionRender ? "render" : "capture");
                const int engine = EngineOf(device, direction);
                ASSERT_NE(engine, -1);
                WAVEFORMATEXTENSIBLE format = {};
                const std::vector<uint64_t> frames = StreamFirstFormat(device, engine, {endpoint}, &format);
                ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A UAC2 setting of the given format type descriptor (subslot, resolution) and bmFormats: what the
// render engine offers, as (sub-format, container bits, valid bits).
struct Offer {
    GUID SubFormat;
    USHORT Bits;
    USHORT ValidBits;
    bool operator==(const Offer& o) const {
        return IsEqualGUID(SubFormat, o.SubFormat) && Bits == o.Bits && ValidBits == o.ValidBits;
    }
};

std::vector<Offer> Offers(const Uac1HalFixture& device, int engine) {
    std::vector<Offer> offers;
    if (engine < 0) return offers;
    for (const WAVEFORMATEXTENSIBLE& f : device.EngineFormats(ULONG(engine))) {
        const Offer offer{f.SubFormat, f.Format.wBitsPerSample, f.Samples.wValidBitsPerSample};
        if (offers.empty() || !(offers.back() == offer)) offers.push_back(offer);
    }
    return offers;
}

// Both classes publish a type I format only with a resolution of 1 to 8 x subslot bits, PCM8 only
// in one byte, IEEE float only as 32 bits in 4 bytes, and nothing for a tag or bit of no kind they
// stream; each published format streams at the device.
TEST(StreamSettingJudgment, BothClassesCheckAFormatAlikeAndPublishFloat) {
    constexpr uint32_t kPcm = 0x1;
    constexpr uint32_t kFloat = 0x4;
    constexpr uint32_t kPcm8 = 0x2;
    const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
    const GUID ieee = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    const struct {
        const char* What;
        uint16_t Uac1Tag;
        uint32_t Uac2Formats;
        uint8_t Subslot;
        uint8_t Resolution;
        std::vector<Offer> Offered;
    } rows[] = {
        {"16-bit PCM", 0x0001, kPcm, 2, 16, {{pcm, 16, 16}}},
        {"20 bits in 3 bytes", 0x0001, kPcm, 3, 20, {{pcm, 24, 20}}},
        {"resolution above the subslot", 0x0001, kPcm, 2, 17, {}},
        {"resolution 0", 0x0001, kPcm, 2, 0, {}},
        {"subslot of 5 bytes", 0x0001, kPcm, 5, 32, {}},
        {"32-bit float", 0x0003, kFloat, 4, 32, {{ieee, 32, 32}}},
        // One sample kind for both classes: a UAC1 tag and the UAC2 bit it stands for offer alike.
        {"float in 2 bytes", 0x0003, kFloat, 2, 16, {}},
        {"float in 3 bytes", 0x0003, kFloat, 3, 24, {}},
        {"float of 24 valid bits in 4 bytes", 0x0003, kFloat, 4, 24, {}},
        {"PCM8 in 1 byte", 0x0002, kPcm8, 1, 8, {{pcm, 8, 8}}},
        {"PCM8 in 2 bytes", 0x0002, kPcm8, 2, 16, {}},
        {"the undefined tag, no format bit", 0x0000, 0, 2, 16, {}},
        {"an unknown tag and bit", 0x0100, 0x100, 2, 16, {}},
        {"A-law", 0x0004, 0x8, 1, 8, {}},
    };
    for (const auto& row : rows) {
        for (bool uac2 : {false, true}) {
            SCOPED_TRACE(std::string(row.What) + (uac2 ? ", UAC2" : ", UAC1"));
            {
                Bytes configuration;
                const uint16_t size = uint16_t(2 * row.Subslot * 49);
                if (uac2) {
                    Uac2DescriptorBuilder b = Uac2Units();
                    b.StreamingOfFormat(1, 1, 1, row.Uac2Formats, {6, 0x24, 0x02, 0x01, row.Subslot, row.Resolution},
                                        size);
                    b.NextDataEndpoint(196).Streaming(2, 6, 1, {{2, 16}}, false);
                    configuration = b.Build();
                } else {
                    UacDescriptorBuilder b;
                    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute})
                        .OutputTerminal(3, 0x0302, 2);
                    b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
                    b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1, row.Uac1Tag)
                        .FormatTypeI(2, row.Subslot, row.Resolution, {48000}).IsoEndpoint(0x01, size);
                    b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000})
                        .IsoEndpoint(0x82, 196);
                    configuration = b.Build();
                }
                Uac1HalFixture device(configuration, Options(uac2, uac2));
                ASSERT_EQ(device.Start(), STATUS_SUCCESS);
                const int engine = EngineOf(device, kEngineDirectionRender);
                EXPECT_EQ(Offers(device, engine), row.Offered);
                if (engine >= 0 && !row.Offered.empty()) {
                    WAVEFORMATEXTENSIBLE format = {};
                    const std::vector<uint64_t> frames =
                        StreamFirstFormat(device, engine, {uint8_t(uac2 ? kUac2Render : kUac1Render)}, &format);
                    ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
                }
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// Streams the engine's first format for the window: its data endpoint moves the rate.
void ExpectFirstFormatStreams(Uac1HalFixture& device, int engine, uint8_t endpoint) {
    WAVEFORMATEXTENSIBLE format = {};
    const std::vector<uint64_t> frames = StreamFirstFormat(device, engine, {endpoint}, &format);
    ExpectWindowOfRate(frames[0], format.Format.nSamplesPerSec);
}

// Each interface's AS general must name the USB streaming terminal of its endpoint's direction.
// Any other link (the other direction's streaming terminal, a headphone or microphone terminal, a
// unit, a clock, an ID nothing has) leaves that interface out and the other starts; the device is
// never refused for it.
TEST(StreamSettingJudgment, AnInterfaceLinkedToAnythingButItsStreamingTerminalIsLeftOut) {
    const struct {
        const char* What;
        uint8_t Number;  // 1 renders, 2 captures
        uint8_t Link;
        bool Kept;
    } rows[] = {
        {"render to its streaming terminal", 1, 1, true},
        {"render to the capture's streaming terminal", 1, 6, false},
        {"render to the headphone terminal", 1, 3, false},
        {"render to the microphone terminal", 1, 4, false},
        {"render to a feature unit", 1, 2, false},
        {"render to the clock", 1, 10, false},
        {"render to a missing ID", 1, 99, false},
        {"capture to its streaming terminal", 2, 6, true},
        {"capture to the render's streaming terminal", 2, 1, false},
        {"capture to the headphone terminal", 2, 3, false},
        {"capture to the microphone terminal", 2, 4, false},
        {"capture to a feature unit", 2, 5, false},
        {"capture to a missing ID", 2, 99, false},
    };
    for (const auto& row : rows) {
        for (bool uac2 : {false, true}) {
            SCOPED_TRACE(std::string(row.What) + (uac2 ? ", UAC2" : ", UAC1"));
            {
                Bytes configuration = uac2 ? Uac2Headset() : Uac1Headset();
                SetTerminalLink(configuration, row.Number, 0xFF, row.Link);
                Uac1HalFixture device(configuration, Options(uac2, uac2));
                platform::ClearTrace();
                ASSERT_EQ(device.Start(), STATUS_SUCCESS);
                const ULONG other = row.Number == 1 ? kEngineDirectionCapture : kEngineDirectionRender;
                const std::vector<ULONG> expected =
                    row.Kept ? std::vector<ULONG>{kEngineDirectionRender, kEngineDirectionCapture}
                             : std::vector<ULONG>{other};
                EXPECT_EQ(device.StreamableEngineDirections(), expected);
                EXPECT_EQ(platform::TraceContains("interface " + std::to_string(row.Number) + " has no AS general"),
                          !row.Kept);
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// A capture interface whose second setting links another terminal than its first: the second
// offers nothing, the first streams.
TEST(StreamSettingJudgment, ASettingLinkingAnotherTerminalThanItsInterfacesOffersNothing) {
    for (uint8_t link : {3, 1}) {
        for (bool uac2 : {false, true}) {
            SCOPED_TRACE(std::string("second setting to ") + std::to_string(link) + (uac2 ? ", UAC2" : ", UAC1"));
            Bytes configuration;
            if (uac2) {
                Uac2DescriptorBuilder b = Uac2Units();
                b.NextDataEndpoint(392).Streaming(1, 1, 2, {{2, 16}});
                b.NextDataEndpoint(196).Streaming(2, 6, 1, {{2, 16}, {3, 24}}, false);
                configuration = b.Build();
            } else {
                UacDescriptorBuilder b = Uac1Units();
                b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 392);
                b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
                b.AsInterface(2, 2).AsGeneral(6).FormatTypeI(1, 3, 24, {48000}).IsoEndpoint(0x82, 196);
                configuration = b.Build();
            }
            SetTerminalLink(configuration, 2, 2, link);
            Uac1HalFixture device(configuration, Options(uac2, uac2));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            const int engine = EngineOf(device, kEngineDirectionCapture);
            ASSERT_NE(engine, -1);
            const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
            EXPECT_EQ(Offers(device, engine), (std::vector<Offer>{{pcm, 16, 16}}));
            EXPECT_TRUE(platform::TraceContains("setting 2 links terminal " + std::to_string(link)));
            ExpectFirstFormatStreams(device, engine, uac2 ? kUac2Capture : kUac1Capture);
        }
    }
}

// An interface whose settings carry no AS general (none at all, or a format type without one) is
// left out like any other; a device left with no interface to stream is refused.
TEST(StreamSettingJudgment, AnInterfaceWithoutAnAsGeneralIsLeftOutAndADeviceWithNoneLeftIsRefused) {
    const struct {
        const char* What;
        bool FormatType;  // the capture setting keeps its format type descriptor
        bool RenderToo;   // the render interface streams
        NTSTATUS Start;
    } rows[] = {
        {"beside a render interface", false, true, STATUS_SUCCESS},
        {"with a format type, beside a render interface", true, true, STATUS_SUCCESS},
        {"alone", false, false, STATUS_DEVICE_CONFIGURATION_ERROR},
        {"with a format type, alone", true, false, STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const auto& row : rows) {
        for (bool uac2 : {false, true}) {
            SCOPED_TRACE(std::string(row.What) + (uac2 ? ", UAC2" : ", UAC1"));
            {
                Bytes configuration = uac2 ? Uac2Headset() : Uac1Headset();
                if (!row.RenderToo) SetTerminalLink(configuration, 1, 0xFF, 99);
                // The capture's AS general made a vendor descriptor, its format type too unless kept.
                EditDescriptors(configuration, 0x24, 3, [&](uint8_t number, uint8_t, uint8_t* d) {
                    if (number == 2 && (d[2] == 0x01 || !row.FormatType)) d[1] = 0xFF;
                });
                Uac1HalFixture device(configuration, Options(uac2, uac2));
                platform::ClearTrace();
                EXPECT_EQ(device.Start(), row.Start);
                EXPECT_TRUE(platform::TraceContains("interface 2 has no AS general"));
                if (row.Start == STATUS_SUCCESS) {
                    EXPECT_EQ(device.StreamableEngineDirections(), std::vector<ULONG>{kEngineDirectionRender});
                }
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// The render and capture interfaces' settings interleaved in the configuration (1.0, 2.0, 1.1,
// 2.1): each interface gathers its own, and both stream on their own endpoints.
TEST(StreamSettingJudgment, AnInterfacesSettingsAreGatheredWhereverTheyStand) {
    for (bool uac2 : {false, true}) {
        SCOPED_TRACE(uac2 ? "UAC2" : "UAC1");
        {
            std::vector<Bytes> runs = SettingRuns(uac2 ? Uac2Headset() : Uac1Headset());
            ASSERT_EQ(runs.size(), 6u);  // header, control, 1.0, 1.1, 2.0, 2.1
            std::swap(runs[3], runs[4]);
            Uac1HalFixture device(Joined(runs), Options(uac2, uac2));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            ASSERT_EQ(device.StreamableEngineDirections(),
                      (std::vector<ULONG>{kEngineDirectionRender, kEngineDirectionCapture}));
            const uint8_t endpoints[] = {uint8_t(uac2 ? kUac2Render : kUac1Render),
                                         uint8_t(uac2 ? kUac2Capture : kUac1Capture)};
            for (int engine : {0, 1}) {
                auto* stream = static_cast<CUSBStream*>(device.EngineStream(ULONG(engine)));
                ASSERT_NE(stream->FindSetting(1), nullptr);
                EXPECT_EQ(stream->FindSetting(1)->InterfaceNumber, engine + 1);
                ExpectFirstFormatStreams(device, engine, endpoints[engine]);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// Setting 0 is the zero-bandwidth one: a format it declares is not offered, and the capture
// streams on setting 1.
TEST(StreamSettingJudgment, SettingZeroOffersNoFormat) {
    for (bool uac2 : {false, true}) {
        SCOPED_TRACE(uac2 ? "UAC2" : "UAC1");
        Bytes configuration;
        if (uac2) {
            // Settings 1 (16-bit) and 2 (24-bit) renumbered 0 and 1, the empty setting 0 dropped.
            Uac2DescriptorBuilder b = Uac2Units();
            b.NextDataEndpoint(392).Streaming(1, 1, 2, {{2, 16}});
            b.NextDataEndpoint(196).Streaming(2, 6, 1, {{2, 16}, {3, 24}}, false);
            std::vector<Bytes> runs = SettingRuns(b.Build());
            ASSERT_EQ(runs.size(), 7u);
            runs.erase(runs.begin() + 4);
            --runs[4][3];
            --runs[5][3];
            configuration = Joined(runs);
        } else {
            UacDescriptorBuilder b = Uac1Units();
            b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 392);
            b.AsInterface(2, 0).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 196);
            b.AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 3, 24, {48000}).IsoEndpoint(0x82, 196);
            configuration = b.Build();
        }
        Uac1HalFixture device(configuration, Options(uac2, uac2));
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        const int engine = EngineOf(device, kEngineDirectionCapture);
        ASSERT_NE(engine, -1);
        const GUID pcm = KSDATAFORMAT_SUBTYPE_PCM;
        EXPECT_EQ(Offers(device, engine), (std::vector<Offer>{{pcm, 24, 24}}));
        ExpectFirstFormatStreams(device, engine, uac2 ? kUac2Capture : kUac1Capture);
        EXPECT_GT(device.Device().CountRequests([](const testbed::SetupPacket& s) {
                      return s.requestType == 0x01 && s.request == 0x0B && s.index == 2 && s.value == 1;
                  }),
                  0u)
            << "setting 1 is selected";
    }
}

}  // namespace
