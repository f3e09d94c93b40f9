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

// Calls edit for each endpoint descriptor with the interface number and alternate setting it
// belongs to.
void EditEndpoints(Bytes& configuration, const std::function<void(uint8_t, uint8_t, uint8_t*)>& edit) {
    uint8_t number = 0;
    uint8_t alternate = 0;
    for (size_t at = 0; at + 2 <= configuration.size() && configuration[at] >= 2; at += configuration[at]) {
        uint8_t* d = &configuration[at];
        if (d[1] == 0x04 && d[0] >= 9) {
            number = d[2];
            alternate = d[3];
        } else if (d[1] == 0x05 && d[0] >= 7) {
            edit(number, alternate, d);
        }
    }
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

// Interface 1 renders 16-bit stereo at 48 and 44.1 kHz on OUT 0x01 (feedback on 0x81), interface
// 2 captures 16-bit mono at 48 kHz on IN 0x82; endpoints large enough for any interval.
Bytes Uac1Headset() {
    UacDescriptorBuilder b;
    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
    b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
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

// Both classes publish a type I format only with a resolution of 1 to 8 x subslot bits, and IEEE
// float as such; each published float format streams at the device.
TEST(StreamSettingJudgment, BothClassesCheckAFormatAlikeAndPublishFloat) {
    constexpr uint32_t kPcm = 0x1;
    constexpr uint32_t kFloat = 0x4;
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

}  // namespace
