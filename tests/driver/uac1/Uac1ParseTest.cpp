// UAC1 descriptors through the HAL's probe: the unit graph, the stream engines with their unit
// order and formats, and malformed descriptors that must fail the start cleanly.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "FirstBuildOnly.h"
#include "Uac1HalFixture.h"

namespace {

using namespace uac1test;
using Units = std::vector<std::pair<ULONG, ULONG>>;


TEST(Uac1Parse, HeadsetBecomesTerminalsFeatureUnitsAndTwoEngines) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);

    // input terminal, mute, volume, headphones; microphone, mute, volume, USB streaming
    EXPECT_EQ(device.HalUnits(), (Units{{0, 0}, {1, 2}, {2, 3}, {3, 1}, {4, 0}, {5, 2}, {6, 3}, {7, 1}}));
    EXPECT_EQ(device.Sources(2), std::vector<ULONG>{0});
    EXPECT_EQ(device.Sources(1), std::vector<ULONG>{2});
    EXPECT_EQ(device.Sources(3), std::vector<ULONG>{1});
    EXPECT_EQ(device.Sources(7), std::vector<ULONG>{5});

    ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
    EXPECT_EQ(device.EngineUnits(0), (Units{{3, 1}, {1, 2}, {2, 3}, {0, 0}}));
    EXPECT_EQ(device.EngineUnits(1), (Units{{7, 1}, {5, 2}, {6, 3}, {4, 0}}));
}

TEST(Uac1Parse, FormatsPerRateWithMasksByDirection) {
    Uac1HalFixture device(HeadsetConfiguration());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    struct Expected {
        ULONG Rate;
        USHORT Channels;
        ULONG Mask;
    };
    auto check = [&](ULONG engine, std::vector<Expected> expected) {
        const auto formats = device.EngineFormats(engine);
        ASSERT_EQ(formats.size(), expected.size()) << "engine " << engine;
        for (size_t i = 0; i < formats.size(); ++i) {
            EXPECT_EQ(formats[i].Format.nSamplesPerSec, expected[i].Rate);
            EXPECT_EQ(formats[i].Format.nChannels, expected[i].Channels);
            EXPECT_EQ(formats[i].dwChannelMask, expected[i].Mask);
            EXPECT_EQ(formats[i].Format.wBitsPerSample, 16);
            EXPECT_EQ(formats[i].Format.nAvgBytesPerSec, expected[i].Rate * expected[i].Channels * 2);
            EXPECT_TRUE(IsEqualGUID(formats[i].SubFormat, KSDATAFORMAT_SUBTYPE_PCM));
        }
    };
    check(0, {{48000, 2, 0x3}, {44100, 2, 0x3}});
    check(1, {{48000, 1, 0x4}, {48000, 1, 0x0}});
}

TEST(Uac1Parse, BarePathGetsASoftwareMuteNumberedAfterTheUnitsBeforeIt) {
    Uac1HalFixture device(UacDescriptorBuilder()
                              .AcInterface(0)
                              .InputTerminal(1, 0x0101, 2).OutputTerminal(2, 0x0301, 1)
                              .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
                              .IsoEndpoint(0x01, 192)
                              .Build());
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.EngineUnits(0), (Units{{1, 1}, {0, 0}, {2, 2}}));
    EXPECT_EQ(device.Sources(1), std::vector<ULONG>{2});
    EXPECT_EQ(device.Sources(2), std::vector<ULONG>{0});
}

// A processing or extension unit on the microphone path is the path's input, as a UAC2 one is:
// then the feature unit's mute or the software one, then the streaming terminal, with or
// without a feature unit (without controls, or with a master mute) between; the capture engine
// is the unit's stereo mix. The first build refuses a feature unit without controls.
TEST(Uac1Parse, AProcessingOrExtensionUnitIsTheCapturePathsInput) {
    enum class After { Terminal, ControlLessFeatureUnit, MutingFeatureUnit };
    const struct {
        const char* What;
        After Then;
        NTSTATUS FirstBuild;
    } cases[] = {
        {"unit, streaming terminal", After::Terminal, STATUS_SUCCESS},
        {"unit, feature unit without controls, streaming terminal", After::ControlLessFeatureUnit,
         STATUS_INSUFFICIENT_RESOURCES},
        {"unit, feature unit with a master mute, streaming terminal", After::MutingFeatureUnit, STATUS_SUCCESS},
    };
    const auto headset = [](After then, uint8_t subtype) {
        UacDescriptorBuilder b;
        b.AcInterface(0).InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute | Volume}).OutputTerminal(3, 0x0302, 2);
        b.InputTerminal(4, 0x0201, 2).ProcessingUnit(7, {4}, subtype);
        if (then == After::Terminal) {
            b.OutputTerminal(6, 0x0101, 7);
        } else {
            b.FeatureUnit(5, 7, {then == After::MutingFeatureUnit ? Mute : 0u, 0, 0}).OutputTerminal(6, 0x0101, 5);
        }
        return b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
            .IsoEndpoint(0x01, 196)
            .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x82, 196)
            .Build();
    };
    for (const auto& c : cases) {
        for (uint8_t subtype : {7, 8}) {
            SCOPED_TRACE(std::string(c.What) + (subtype == 7 ? ", processing unit" : ", extension unit"));
            {
                Uac1HalFixture device(headset(c.Then, subtype));
                const NTSTATUS status = IsSecondBuild() ? STATUS_SUCCESS : c.FirstBuild;
                ASSERT_EQ(device.Start(), status);
                if (!NT_SUCCESS(status)) continue;
                ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
                EXPECT_EQ(device.EnginePathFromOutput(1),
                          (std::vector<ULONG>{kUnitOutputTerminal, kUnitMute, kUnitInputTerminal}));
                EXPECT_EQ(device.EngineUnits(1).size(), 3u);
                StreamEngineBaseInterface* capture = nullptr;
                ASSERT_EQ(device.Hal()->GetStreamEngine(1, &capture), STATUS_SUCCESS);
                EXPECT_EQ(capture->GetTerminalTypeIndex(), ULONG(kTerminalStereoMix));
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// bits per sample, channels, rate, channel mask
using Format = std::tuple<int, int, ULONG, ULONG>;

std::vector<Format> EngineFormatList(const Uac1HalFixture& device, ULONG engine) {
    std::vector<Format> out;
    for (const auto& f : device.EngineFormats(engine)) {
        out.emplace_back(f.Format.wBitsPerSample, f.Format.nChannels, f.Format.nSamplesPerSec, f.dwChannelMask);
    }
    return out;
}

// The headset's units, a render interface of a 16-bit and a 24-bit setting with Between ahead of
// the second, then the microphone's interface.
std::vector<uint8_t> TwoSettingHeadset(const std::vector<uint8_t>& between) {
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
        .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
        .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
        .IsoEndpoint(0x01, 196)
        .Raw(between)
        .AsInterface(1, 2).AsGeneral(1).FormatTypeI(2, 3, 24, {48000}).IsoEndpoint(0x01, 294)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

// An interface may carry class- and vendor-specific descriptors after its standard ones: the
// walk passes over them, and the settings after one are the same engine's, not a second one's.
TEST(Uac1StreamingInterfaces, ADescriptorOfAnotherKindBetweenSettingsLeavesTheInterfaceOneEngine) {
    for (const auto& c : ForeignDescriptors()) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(TwoSettingHeadset(c.Bytes));
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
            EXPECT_EQ(EngineFormatList(device, 0),
                      (std::vector<Format>{{16, 2, 48000, 0x3}, {16, 2, 44100, 0x3}, {24, 2, 48000, 0x3}}));
            // The mono capture format with its centre mask and without one.
            EXPECT_EQ(EngineFormatList(device, 1), (std::vector<Format>{{16, 1, 48000, 0x4}, {16, 1, 48000, 0x0}}));
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// The control interface may carry vendor- or other-class descriptors among its unit descriptors:
// the walk passes over them to the next interface, and the units after one are kept.
TEST(Uac1Parse, ADescriptorOfAnotherKindBetweenUnitsLeavesTheUnitGraphWhole) {
    for (const auto& c : ForeignDescriptors()) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(UacDescriptorBuilder()
                                      .AcInterface(0)
                                      .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume})
                                      .Raw(c.Bytes)
                                      .OutputTerminal(3, 0x0302, 2)
                                      .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume})
                                      .OutputTerminal(6, 0x0101, 5)
                                      .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1)
                                      .FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196)
                                      .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6)
                                      .FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
                                      .Build());
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            EXPECT_EQ(device.HalUnits(), (Units{{0, 0}, {1, 2}, {2, 3}, {3, 1}, {4, 0}, {5, 2}, {6, 3}, {7, 1}}));
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
            EXPECT_EQ(device.EngineUnits(0), (Units{{3, 1}, {1, 2}, {2, 3}, {0, 0}}));
            EXPECT_EQ(device.EngineUnits(1), (Units{{7, 1}, {5, 2}, {6, 3}, {4, 0}}));
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A setting of an interface already parsed that turns up after another interface is that
// interface's: one interface number, one engine, offering both settings.
TEST(Uac1StreamingInterfaces, ASettingAfterAnotherInterfaceGetsNoEngineOfItsOwn) {
    {
        Uac1HalFixture device(UacDescriptorBuilder()
                                  .AcInterface(0)
                                  .InputTerminal(1, 0x0101, 2).OutputTerminal(3, 0x0302, 1)
                                  .InputTerminal(4, 0x0201, 1).OutputTerminal(6, 0x0101, 4)
                                  .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
                                  .IsoEndpoint(0x01, 196)
                                  .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000})
                                  .IsoEndpoint(0x82, 98)
                                  .AsInterface(1, 2).AsGeneral(1).FormatTypeI(2, 3, 24, {48000}).IsoEndpoint(0x01, 294)
                                  .Build());
        ASSERT_EQ(device.Start(), STATUS_SUCCESS);
        ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
        EXPECT_EQ(EngineFormatList(device, 0), (std::vector<Format>{{16, 2, 48000, 0x3}, {24, 2, 48000, 0x3}}));
    }
    EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
}

// A streaming interface that offers no format the driver can stream (here its one setting has
// no data endpoint) is left out, engine and all, and the device starts with the others; a
// device left with none is refused.
TEST(Uac1StreamingInterfaces, OneWithoutAStreamableFormatIsLeftOutAndTheOthersStart) {
    const struct {
        const char* What;
        bool RenderStreams;
        bool CaptureStreams;
        NTSTATUS Start;
        std::vector<ULONG> Directions;
    } cases[] = {
        {"render left out", false, true, STATUS_SUCCESS, {kEngineDirectionCapture}},
        {"capture left out", true, false, STATUS_SUCCESS, {kEngineDirectionRender}},
        {"both left out", false, false, STATUS_DEVICE_CONFIGURATION_ERROR, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        UacDescriptorBuilder builder;
        builder.AcInterface(0)
            .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2)
            .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
            .AsInterface(1, 0).AsInterface(1, 1, c.RenderStreams ? 1 : 0).AsGeneral(1)
            .FormatTypeI(2, 2, 16, {48000});
        if (c.RenderStreams) {
            builder.IsoEndpoint(0x01, 196);
        }
        builder.AsInterface(2, 0).AsInterface(2, 1, c.CaptureStreams ? 1 : 0).AsGeneral(6)
            .FormatTypeI(1, 2, 16, {48000});
        if (c.CaptureStreams) {
            builder.IsoEndpoint(0x82, 98);
        }
        {
            Uac1HalFixture device(builder.Build());
            ASSERT_EQ(device.Start(), c.Start);
            if (NT_SUCCESS(c.Start)) {
                EXPECT_EQ(device.StreamableEngineDirections(), c.Directions);
                EXPECT_EQ(device.Hal()->GetStreamEngineCount(), c.Directions.size());
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A setting of a format type the driver does not stream (AC-3 in type II, or type III without
// an IEC 61937 tag) offers no format; an interface left with none is left out and takes the units
// only its path held with it, so the topology shows no pin, node or jack that nothing streams.
// The descriptor is walked by its length: one that stops right after bFormatType, at the end of
// the configuration, is read no further. One that cannot name its type, or runs past the
// configuration, refuses the device cleanly.
TEST(Uac1StreamingInterfaces, ASettingOfAFormatTypeNotStreamedOffersNoFormat) {
    using Step = std::function<void(UacDescriptorBuilder&)>;
    const Step render = [](UacDescriptorBuilder& b) {
        b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196);
    };
    const Step capture = [](UacDescriptorBuilder& b) {
        b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98);
    };
    // Interface 3 on the S/PDIF path (input terminal 7, output terminal 8), its setting's
    // format type descriptor as given.
    const auto spdif = [](std::vector<uint8_t> format, uint16_t tag, bool endpoint) -> Step {
        return [=](UacDescriptorBuilder& b) {
            b.AsInterface(3, 0).AsInterface(3, 1, endpoint ? 1 : 0).AsGeneral(7, tag).Raw(format);
            if (endpoint) {
                b.IsoEndpoint(0x03, 80);
            }
        };
    };
    const std::vector<uint8_t> ac3 = {12, 0x24, 0x02, 0x02, 0x80, 0x02, 0x00, 0x06, 1, 0x80, 0xBB, 0x00};
    const std::vector<uint8_t> ac3Specific = {10, 0x24, 0x03, 0x02, 0x10, 0x00, 0x01, 0x00, 0x00, 0x00};
    std::vector<uint8_t> ac3AndSpecific = ac3;
    ac3AndSpecific.insert(ac3AndSpecific.end(), ac3Specific.begin(), ac3Specific.end());
    std::vector<uint8_t> typeIII = {11, 0x24, 0x02, 0x03, 2, 2, 16, 1, 0x80, 0xBB, 0x00};
    const Units pcmPaths = {{0, 0}, {1, 2}, {2, 3}, {3, 1}, {4, 0}, {5, 2}, {6, 3}, {7, 1}};
    Units everyPath = pcmPaths;
    everyPath.insert(everyPath.end(), {{8, 0}, {9, 1}});
    const std::vector<ULONG> both = {kEngineDirectionRender, kEngineDirectionCapture};
    const struct {
        const char* What;
        std::vector<Step> Interfaces;
        NTSTATUS Start;
        std::vector<ULONG> Directions;
        Units HalUnits;
    } cases[] = {
        {"AC-3 in type II with its format-specific descriptor", {render, capture, spdif(ac3AndSpecific, 0x1002, true)},
         STATUS_SUCCESS, both, pcmPaths},
        {"type II cut after bFormatType, ending the configuration",
         {render, capture, spdif({4, 0x24, 0x02, 0x02}, 0x1002, false)}, STATUS_SUCCESS, both, pcmPaths},
        {"type II of odd length ending the configuration",
         {render, capture, spdif({7, 0x24, 0x02, 0x02, 0x80, 0x02, 0x00}, 0x1002, false)}, STATUS_SUCCESS, both,
         pcmPaths},
        {"type III without an IEC 61937 tag", {render, capture, spdif(typeIII, 0x0001, true)}, STATUS_SUCCESS, both,
         pcmPaths},
        // The left-out interface shares the render path: the path stays, as the kept engine
        // holds it, also when that engine's interface comes later.
        {"AC-3 interface ahead of the PCM one on one terminal",
         {[&](UacDescriptorBuilder& b) {
              b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1, 0x1002).Raw(ac3).IsoEndpoint(0x01, 80);
          },
          [](UacDescriptorBuilder& b) {
              b.AsInterface(3, 0).AsInterface(3, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x03, 196);
          },
          capture},
         STATUS_SUCCESS, both, everyPath},
        {"AC-3 setting beside PCM in one interface",
         {[&](UacDescriptorBuilder& b) {
              render(b);
              b.AsInterface(1, 2).AsGeneral(1, 0x1002).Raw(ac3).IsoEndpoint(0x01, 80);
          },
          capture},
         STATUS_SUCCESS, both, everyPath},
        {"format type descriptor without bFormatType", {render, capture, spdif({3, 0x24, 0x02}, 0x1002, false)},
         STATUS_UNSUCCESSFUL, {}, {}},
        {"type II whose bLength runs past the configuration",
         {render, capture, spdif({12, 0x24, 0x02, 0x02, 0x80, 0x02}, 0x1002, false)}, STATUS_UNSUCCESSFUL, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        UacDescriptorBuilder builder;
        builder.AcInterface(0)
            .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute | Volume}).OutputTerminal(3, 0x0301, 2)
            .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
            .InputTerminal(7, 0x0101, 2).OutputTerminal(8, 0x0605, 7);
        for (const Step& step : c.Interfaces) {
            step(builder);
        }
        {
            Uac1HalFixture device(builder.Build());
            ASSERT_EQ(device.Start(), c.Start);
            if (NT_SUCCESS(c.Start)) {
                EXPECT_EQ(device.StreamableEngineDirections(), c.Directions);
                EXPECT_EQ(device.Hal()->GetStreamEngineCount(), c.Directions.size());
                EXPECT_EQ(device.HalUnits(), c.HalUnits);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

struct BadDescriptorCase {
    const char* What;
    std::vector<uint8_t> Configuration;
    NTSTATUS Status;
};

std::vector<uint8_t> WithRenderStream(UacDescriptorBuilder builder) {
    return builder.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
        .IsoEndpoint(0x01, 192).Build();
}

class Uac1MalformedDescriptors : public ::testing::TestWithParam<BadDescriptorCase> {};

TEST_P(Uac1MalformedDescriptors, FailTheStartAndLeaveNothingBehind) {
    const BadDescriptorCase& c = GetParam();
    Uac1HalFixture device(c.Configuration);
    EXPECT_EQ(device.Start(), c.Status) << c.What;
}

const BadDescriptorCase kBadDescriptors[] = {
    {"truncated input terminal",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).Raw({11, 0x24, 2, 1, 0x01, 0x01, 0, 2, 3, 0, 0})
                          .OutputTerminal(2, 0x0301, 1)),
     STATUS_UNSUCCESSFUL},
    {"zero bLength inside the control interface",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).Raw({0, 0x24, 3})),
     STATUS_UNSUCCESSFUL},
    {"one-byte descriptor of another kind between units",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).Raw({1, 0xFF})
                          .OutputTerminal(2, 0x0301, 1)),
     STATUS_UNSUCCESSFUL},
    {"feature unit with bControlSize 0",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101)
                          .Raw({9, 0x24, 6, 2, 1, 0, 3, 3, 0}).OutputTerminal(3, 0x0301, 2)),
     STATUS_UNSUCCESSFUL},
    {"feature unit below seven bytes",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).Raw({6, 0x24, 6, 2, 1, 1})
                          .OutputTerminal(3, 0x0301, 2)),
     STATUS_UNSUCCESSFUL},
    {"selector sources past its end",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).Raw({6, 0x24, 5, 2, 3, 1})
                          .OutputTerminal(3, 0x0301, 2)),
     STATUS_UNSUCCESSFUL},
    {"processing unit with bControlSize 0",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101)
                          .Raw({14, 0x24, 7, 2, 0, 0, 1, 1, 2, 3, 0, 0, 0, 0}).OutputTerminal(3, 0x0301, 1)),
     STATUS_UNSUCCESSFUL},
    {"extension unit cut before iExtension",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101)
                          .Raw({14, 0x24, 8, 2, 0, 0, 1, 1, 2, 3, 0, 0, 1, 1}).OutputTerminal(3, 0x0301, 1)),
     STATUS_UNSUCCESSFUL},
    // The loop feeds a streaming terminal, so it is on a stream's path.
    {"loop of single-source units",
     WithRenderStream(UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 3, {Mute})
                          .FeatureUnit(3, 2, {Mute}).OutputTerminal(4, 0x0101, 3)),
     STATUS_INVALID_PARAMETER},
    // Its one interface is left out: no interface is left to stream.
    {"stream linked to a feature unit",
     UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {Mute})
         .OutputTerminal(3, 0x0301, 2).AsInterface(1, 0).AsInterface(1, 1).AsGeneral(2)
         .FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 192).Build(),
     STATUS_DEVICE_CONFIGURATION_ERROR},
    {"rate count past the format descriptor",
     UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).OutputTerminal(2, 0x0301, 1)
         .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).Raw({11, 0x24, 2, 1, 2, 2, 16, 2, 0x80, 0xBB, 0})
         .IsoEndpoint(0x01, 192).Build(),
     STATUS_UNSUCCESSFUL},
    {"continuous range above 96 kHz",
     UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0101).OutputTerminal(2, 0x0301, 1)
         .AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeIContinuous(2, 2, 16, 44100, 192000)
         .IsoEndpoint(0x01, 192).Build(),
     STATUS_INVALID_PARAMETER},
    {"selector wider than the walk can hold",
     UacDescriptorBuilder().AcInterface(0).InputTerminal(1, 0x0201, 1)
         .SelectorUnit(2, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1})
         .OutputTerminal(3, 0x0101, 2).AsInterface(1, 0).AsInterface(1, 1).AsGeneral(3)
         .FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x81, 96).Build(),
     STATUS_INSUFFICIENT_RESOURCES},
};

INSTANTIATE_TEST_SUITE_P(Descriptors, Uac1MalformedDescriptors, ::testing::ValuesIn(kBadDescriptors));

}  // namespace
