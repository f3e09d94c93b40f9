// The generic UAC2 HAL's probe on the example device shapes and on malformed descriptors:
// which engines and formats it publishes, and that a bad descriptor fails the start cleanly.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "FirstBuildOnly.h"
#include "uac2/HalUAC20.h"
#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "devices/DeviceFile.h"
#include "uac1/Uac1HalFixture.h"
#include "ExampleDeviceFiles.h"

namespace {

using namespace uac2test;
using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;

testbed::DeviceFile Example(const char* name) {
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
    EXPECT_TRUE(loaded.file) << loaded.error;
    return loaded.file ? *loaded.file : testbed::DeviceFile{};
}

// bits per sample, valid bits, channels, rate
using Format = std::tuple<int, int, int, ULONG>;

std::vector<Format> Formats(const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
    std::vector<Format> out;
    for (const auto& f : formats) {
        out.emplace_back(f.Format.wBitsPerSample, f.Samples.wValidBitsPerSample, f.Format.nChannels,
                         f.Format.nSamplesPerSec);
    }
    return out;
}

// Each (bits, valid, channels) at each rate, in alternate-setting order.
std::vector<Format> AtRates(std::initializer_list<std::tuple<int, int, int>> settings,
                            std::initializer_list<ULONG> rates) {
    std::vector<Format> out;
    for (const auto& [bits, valid, channels] : settings) {
        for (ULONG rate : rates) {
            out.emplace_back(bits, valid, channels, rate);
        }
    }
    return out;
}

struct EngineShape {
    ULONG Direction;
    std::vector<Format> Formats;
};

struct ShapeCase {
    const char* File;
    std::vector<EngineShape> Engines;
};

TEST(Uac2ExampleShapes, EachExampleProbesOnTheGenericHalWithExactlyTheFormatsItDeclares) {
    const std::initializer_list<ULONG> model = {44100, 48000, 96000};
    const ShapeCase cases[] = {
        {"uac2-generic-headset.json",
         {{0, AtRates({{16, 16, 2}, {32, 24, 2}}, model)}, {1, AtRates({{16, 16, 1}}, model)}}},
        // The vendor descriptor between the headphone feature unit and its terminal is passed over.
        {"uac2-vendor-descriptor-between-units.json",
         {{0, AtRates({{16, 16, 2}, {32, 24, 2}}, model)}, {1, AtRates({{16, 16, 1}}, model)}}},
        {"uac2-clock-selector-headset.json",
         {{0, AtRates({{16, 16, 2}}, model)}, {1, AtRates({{16, 16, 2}}, model)}}},
        // The continuous part of the range is no rate; 96 kHz does not fit the endpoints.
        {"uac2-continuous-clock-headset.json",
         {{0, AtRates({{16, 16, 2}}, {44100, 48000})}, {1, AtRates({{16, 16, 1}}, {44100, 48000})}}},
        {"uac2-output-only-speaker.json", {{0, AtRates({{16, 16, 2}, {24, 24, 2}, {32, 24, 2}}, model)}}},
        {"uac2-input-only-microphone.json", {{1, AtRates({{16, 16, 2}, {32, 24, 2}}, model)}}},
        // The vendor descriptor ahead of the render interface's second setting stays inside it.
        {"uac2-vendor-descriptor-between-settings.json",
         {{0, AtRates({{16, 16, 2}, {32, 24, 2}}, model)}, {1, AtRates({{16, 16, 1}}, model)}}},
        // The 32-channel capture interface is left out.
        {"uac2-wide-capture-beside-six-channel-playback.json", {{0, AtRates({{16, 16, 6}, {32, 24, 6}}, model)}}},
        // One-byte PCM and PCM8 are both KS 8-bit PCM; a render interface of both offers it per setting.
        {"uac2-eight-bit-pcm-headset.json", {{0, AtRates({{8, 8, 2}}, model)}, {1, AtRates({{8, 8, 1}}, model)}}},
        {"uac2-eight-bit-pcm8-headset.json", {{0, AtRates({{8, 8, 2}}, model)}, {1, AtRates({{8, 8, 1}}, model)}}},
        {"uac2-eight-bit-pcm8-then-pcm-headset.json",
         {{0, AtRates({{8, 8, 2}, {8, 8, 2}}, model)}, {1, AtRates({{8, 8, 1}}, model)}}},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.File);
        {
            Uac1HalFixture device(Example(c.File), Uac2Options());
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), c.Engines.size());
            for (ULONG e = 0; e < c.Engines.size(); ++e) {
                StreamEngineBaseInterface* engine = nullptr;
                ASSERT_EQ(device.Hal()->GetStreamEngine(e, &engine), STATUS_SUCCESS);
                EXPECT_EQ(engine->GetType(), c.Engines[e].Direction) << "engine " << e;
                EXPECT_EQ(Formats(device.EngineFormats(e)), c.Engines[e].Formats) << "engine " << e;
            }
            // One clock source topology unit per clock source descriptor, with the clock's rates.
            bool clock = false;
            for (const auto& [id, type] : device.HalUnits()) {
                clock = clock || type == kUnitClockSource;
            }
            EXPECT_TRUE(clock);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// The headset with a render interface of a 16-bit and a 24-bit setting, Between ahead of the second.
std::vector<uint8_t> TwoSettingHeadset(const Uac2DescriptorBuilder::Bytes& between) {
    return Uac2DescriptorBuilder()
        .ClockSource(10)
        .InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume})
        .OutputTerminal(3, 0x0302, 2, 10)
        .InputTerminal(4, 0x0201, 10, 1).FeatureUnit(5, 4, {kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10)
        .Streaming(1, 1, 2, {{2, 16}, {4, 24}}, true, 16, between)
        .Streaming(2, 6, 1, {{2, 16}}, false)
        .Build();
}

// An interface may carry class- and vendor-specific descriptors after its standard ones: the
// walk passes over them, and the settings after one are the same engine's, not a second one's.
TEST(Uac2StreamingInterfaces, ADescriptorOfAnotherKindBetweenSettingsLeavesTheInterfaceOneEngine) {
    const std::initializer_list<ULONG> model = {44100, 48000, 96000};
    for (const auto& c : uac1test::ForeignDescriptors()) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(TwoSettingHeadset(c.Bytes), Uac2Options());
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
            EXPECT_EQ(Formats(device.EngineFormats(0)), AtRates({{16, 16, 2}, {32, 24, 2}}, model));
            EXPECT_EQ(Formats(device.EngineFormats(1)), AtRates({{16, 16, 1}}, model));
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// The control interface may carry vendor- or other-class descriptors among its unit descriptors:
// the walk passes over them to the next interface, and the units after one are kept.
TEST(Uac2Parse, ADescriptorOfAnotherKindBetweenUnitsLeavesTheUnitGraphWhole) {
    using Units = std::vector<std::pair<ULONG, ULONG>>;
    const auto headset = [](const Uac2DescriptorBuilder::Bytes& between) {
        return Uac2DescriptorBuilder()
            .ClockSource(10)
            .InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume})
            .Raw(between)
            .OutputTerminal(3, 0x0302, 2, 10)
            .InputTerminal(4, 0x0201, 10, 1).FeatureUnit(5, 4, {kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10)
            .Streaming(1, 1, 2, {{2, 16}})
            .Streaming(2, 6, 1, {{2, 16}}, false)
            .Build();
    };
    Units units;
    std::vector<Units> engines;
    {
        Uac1HalFixture plain(headset({}), Uac2Options());
        ASSERT_EQ(plain.Start(), STATUS_SUCCESS);
        units = plain.HalUnits();
        ASSERT_EQ(plain.Hal()->GetStreamEngineCount(), 2u);
        engines = {plain.EngineUnits(0), plain.EngineUnits(1)};
    }
    for (const auto& c : uac1test::ForeignDescriptors()) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(headset(c.Bytes), Uac2Options());
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            EXPECT_EQ(device.HalUnits(), units);
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
            EXPECT_EQ(device.EngineUnits(0), engines[0]);
            EXPECT_EQ(device.EngineUnits(1), engines[1]);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A streaming interface that offers no format the driver can stream (more than eight channels)
// is left out, engine and all, and the device starts with the others; a device left with none
// is refused.
TEST(Uac2StreamingInterfaces, OneWithoutAStreamableFormatIsLeftOutAndTheOthersStart) {
    const struct {
        const char* What;
        uint8_t RenderChannels;
        uint8_t CaptureChannels;
        NTSTATUS Start;
        std::vector<ULONG> Directions;
    } cases[] = {
        {"32-channel capture left out", 2, 32, STATUS_SUCCESS, {kEngineDirectionRender}},
        {"32-channel render left out", 32, 1, STATUS_SUCCESS, {kEngineDirectionCapture}},
        {"both left out", 10, 32, STATUS_DEVICE_CONFIGURATION_ERROR, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(Uac2DescriptorBuilder()
                                      .ClockSource(10)
                                      .InputTerminal(1, 0x0101, 10, c.RenderChannels).FeatureUnit(2, 1, {kMuteVolume})
                                      .OutputTerminal(3, 0x0302, 2, 10)
                                      .InputTerminal(4, 0x0201, 10, c.CaptureChannels).FeatureUnit(5, 4, {kMuteVolume})
                                      .OutputTerminal(6, 0x0101, 5, 10)
                                      .Streaming(1, 1, c.RenderChannels, {{2, 16}})
                                      .Streaming(2, 6, c.CaptureChannels, {{2, 16}}, false)
                                      .Build(),
                                  Uac2Options());
            ASSERT_EQ(device.Start(), c.Start);
            if (NT_SUCCESS(c.Start)) {
                EXPECT_EQ(device.StreamableEngineDirections(), c.Directions);
                EXPECT_EQ(device.Hal()->GetStreamEngineCount(), c.Directions.size());
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A setting whose format type descriptor names a type the driver does not stream (it specifies
// the format, whatever the AS general sums up), or whose type I bitmap names no format the
// driver streams, offers no format; the interface left with none is left out with every unit
// only its path held. A descriptor is walked by its length: a type IV one (four bytes) or a cut
// one ending the configuration is read no further; one that cannot name its type, or runs past
// the configuration, refuses the device cleanly.
TEST(Uac2StreamingInterfaces, ASettingOfAFormatTypeNotStreamedOffersNoFormat) {
    constexpr uint32_t kTypeIIAc3 = 1u << 1;
    constexpr uint32_t kTypeIALaw = 1u << 3;
    constexpr uint32_t kTypeIPcm8 = 1u << 1;
    using Units = std::vector<std::pair<ULONG, ULONG>>;
    const Units pcmPaths = {{0, 12}, {1, 0}, {2, 2}, {3, 3}, {4, 1}, {5, 0}, {6, 2}, {7, 3}, {8, 1}};
    const struct {
        const char* What;
        uint8_t FormatType;  // the AS general's
        uint32_t Formats;
        std::vector<uint8_t> Format;
        uint16_t EndpointSize;
        NTSTATUS Start;
    } cases[] = {
        {"AC-3 in type II", 2, kTypeIIAc3, {8, 0x24, 0x02, 0x02, 0x80, 0x02, 0x00, 0x06}, 80, STATUS_SUCCESS},
        {"type IV ending the configuration", 4, 1, {4, 0x24, 0x02, 0x04}, 0, STATUS_SUCCESS},
        {"type I of A-law only", 1, kTypeIALaw, {6, 0x24, 0x02, 0x01, 2, 16}, 196, STATUS_SUCCESS},
        {"PCM8 of a two-byte subslot, a form it has not", 1, kTypeIPcm8, {6, 0x24, 0x02, 0x01, 2, 16}, 196,
         STATUS_SUCCESS},
        {"type I in AS general, a cut type II descriptor ending the configuration", 1, 1, {4, 0x24, 0x02, 0x02}, 0,
         STATUS_SUCCESS},
        {"format type descriptor without bFormatType", 2, kTypeIIAc3, {3, 0x24, 0x02}, 0, STATUS_UNSUCCESSFUL},
        {"type II whose bLength runs past the configuration", 2, kTypeIIAc3, {8, 0x24, 0x02, 0x02, 0x80}, 0,
         STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(Uac2DescriptorBuilder()
                                      .ClockSource(10)
                                      .InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume})
                                      .OutputTerminal(3, 0x0301, 2, 10)
                                      .InputTerminal(4, 0x0201, 10, 1).FeatureUnit(5, 4, {kMuteVolume})
                                      .OutputTerminal(6, 0x0101, 5, 10)
                                      .InputTerminal(7, 0x0101, 10, 2).OutputTerminal(8, 0x0605, 7, 10)
                                      .Streaming(1, 1, 2, {{2, 16}})
                                      .Streaming(2, 6, 1, {{2, 16}}, false)
                                      .StreamingOfFormat(3, 7, c.FormatType, c.Formats, c.Format, c.EndpointSize)
                                      .Build(),
                                  Uac2Options());
            ASSERT_EQ(device.Start(), c.Start);
            if (NT_SUCCESS(c.Start)) {
                EXPECT_EQ(device.StreamableEngineDirections(),
                          (std::vector<ULONG>{kEngineDirectionRender, kEngineDirectionCapture}));
                EXPECT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
                EXPECT_EQ(device.HalUnits(), pcmPaths);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A microphone path through an extension unit, then a feature unit without controls or the
// streaming terminal at once: the unit is the path's input terminal, as on a path whose feature
// unit has a mute, and feeds the software mute, which feeds the streaming terminal. The first
// build refuses the feature unit without mute.
TEST(Uac2ExtensionUnitPaths, TheUnitFeedsTheCapturePathsSoftwareMute) {
    const struct {
        const char* File;
        bool ControlLessFeatureUnit;
    } cases[] = {
        {"uac2-extension-unit-fu-no-controls.json", true},
        {"uac2-extension-unit-capture.json", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.File);
        {
            Uac1HalFixture device(Example(c.File), Uac2Options());
            if (c.ControlLessFeatureUnit && !IsSecondBuild()) {
                EXPECT_EQ(device.Start(), STATUS_INSUFFICIENT_RESOURCES);
                continue;
            }
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            std::map<ULONG, ULONG> idOfType;
            for (const auto& [id, type] : device.EngineUnits(1)) idOfType.emplace(type, id);
            ASSERT_EQ(device.EngineUnits(1).size(), 3u);
            ASSERT_TRUE(idOfType.contains(kUnitOutputTerminal) && idOfType.contains(kUnitInputTerminal) &&
                        idOfType.contains(kUnitMute));
            EXPECT_EQ(device.Sources(idOfType[kUnitOutputTerminal]), std::vector<ULONG>{idOfType[kUnitMute]});
            EXPECT_EQ(device.Sources(idOfType[kUnitMute]), std::vector<ULONG>{idOfType[kUnitInputTerminal]});
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// The one-input units the audio passes through: an extension, processing or effect unit or a
// sampling-rate converter (UAC2 only, but the first two).
enum class PassUnit { Extension, Processing, Effect, RateConverter };
const struct {
    PassUnit Kind;
    const char* Name;
} kPassUnits[] = {{PassUnit::Extension, "extension unit"},
                  {PassUnit::Processing, "processing unit"},
                  {PassUnit::Effect, "effect unit"},
                  {PassUnit::RateConverter, "sampling-rate converter"}};

void AddPassUnit(Uac2DescriptorBuilder& b, PassUnit kind, uint8_t id, uint8_t source) {
    switch (kind) {
        case PassUnit::Extension: b.Extension(id, {source}); break;
        case PassUnit::Processing: b.Processing(id, {source}); break;
        case PassUnit::Effect: b.Effect(id, source); break;
        case PassUnit::RateConverter: b.RateConverter(id, source, 10, 10); break;
    }
}

// Any of them on the microphone path binds as an extension unit does: the unit is the path's
// input, then the feature unit's mute or the software one, then the streaming terminal, with or
// without a feature unit (without controls, or with a master mute) between. The first build
// refuses the feature unit without mute.
TEST(Uac2ProcessingUnitPaths, TheUnitIsTheCapturePathsInputAsAnExtensionUnitIs) {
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
    const auto headset = [](After then, PassUnit kind) {
        Uac2DescriptorBuilder b;
        b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {kMuteVolume, 0, 0});
        b.OutputTerminal(3, 0x0302, 2, 10).InputTerminal(4, 0x0201, 10, 2);
        AddPassUnit(b, kind, 7, 4);
        if (then == After::Terminal) {
            b.OutputTerminal(6, 0x0101, 7, 10);
        } else {
            b.FeatureUnit(5, 7, {then == After::MutingFeatureUnit ? kMute : 0, 0, 0}).OutputTerminal(6, 0x0101, 5, 10);
        }
        return b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 2, {{2, 16}}, false).Build();
    };
    const std::vector<ULONG> expected = {kUnitOutputTerminal, kUnitMute, kUnitInputTerminal};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.What);
        const NTSTATUS status = IsSecondBuild() ? STATUS_SUCCESS : c.FirstBuild;
        for (const auto& unit : kPassUnits) {
            SCOPED_TRACE(unit.Name);
            {
                Uac1HalFixture device(headset(c.Then, unit.Kind), Uac2Options());
                ASSERT_EQ(device.Start(), status);
                if (NT_SUCCESS(status)) {
                    ASSERT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
                    EXPECT_EQ(device.EnginePathFromOutput(1), expected);
                    EXPECT_EQ(device.EngineUnits(1).size(), expected.size());
                }
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// A headphone path through any of them, of either class, runs from the streaming terminal
// through the unit's mix and the feature unit to the headphones: the unit's output follows its
// input from the stream, so the render engine holds the terminal its wave filter connects to.
TEST(Uac2ProcessingUnitPaths, ARenderPathRunsThroughTheUnitFromTheStreamingTerminal) {
    const auto uac2Headset = [](PassUnit kind) {
        Uac2DescriptorBuilder b;
        b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2);
        AddPassUnit(b, kind, 7, 1);
        b.FeatureUnit(2, 7, {kMuteVolume, 0, 0}).OutputTerminal(3, 0x0302, 2, 10);
        b.InputTerminal(4, 0x0201, 10, 2).FeatureUnit(5, 4, {kMuteVolume, 0, 0}).OutputTerminal(6, 0x0101, 5, 10);
        return b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 2, {{2, 16}}, false).Build();
    };
    const auto uac1Headset = [](PassUnit kind) {
        uac1test::UacDescriptorBuilder b;
        b.AcInterface(0).InputTerminal(1, 0x0101, 2).ProcessingUnit(7, {1}, kind == PassUnit::Processing ? 7 : 8);
        b.FeatureUnit(2, 7, {uac1test::Mute | uac1test::Volume}).OutputTerminal(3, 0x0302, 2);
        b.InputTerminal(4, 0x0201, 2).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5);
        return b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
            .IsoEndpoint(0x01, 196)
            .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x82, 196)
            .Build();
    };
    const std::vector<ULONG> expected = {kUnitOutputTerminal, kUnitMute, kUnitVolume, kUnitStereoMix,
                                         kUnitInputTerminal};
    for (bool uac2 : {false, true}) {
        for (const auto& unit : kPassUnits) {
            const bool uac1Kind = unit.Kind == PassUnit::Extension || unit.Kind == PassUnit::Processing;
            if (!uac2 && !uac1Kind) {
                continue;
            }
            SCOPED_TRACE(std::string(uac2 ? "UAC2 " : "UAC1 ") + unit.Name);
            {
                Uac1HalFixture device(uac2 ? uac2Headset(unit.Kind) : uac1Headset(unit.Kind),
                                      uac2 ? Uac2Options() : TestDeviceOptions{});
                ASSERT_EQ(device.Start(), STATUS_SUCCESS);
                EXPECT_EQ(device.EnginePathFromOutput(0), expected);
                EXPECT_EQ(device.EngineUnits(0).size(), expected.size());
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// A malformed descriptor set, and the start status it gives.
struct MalformedCase {
    const char* What;
    std::function<Uac2DescriptorBuilder()> Build;
    NTSTATUS Expected;
};

Uac2DescriptorBuilder Path(std::function<void(Uac2DescriptorBuilder&)> units, uint8_t asGeneral = 16,
                           uint8_t link = 1) {
    Uac2DescriptorBuilder builder;
    units(builder);
    builder.Streaming(1, link, 2, {{2, 16}}, true, asGeneral);
    return builder;
}

void PlainPath(Uac2DescriptorBuilder& b, uint8_t clock) {
    b.InputTerminal(1, 0x0101, clock, 2).FeatureUnit(2, 1, {kMuteVolume, 0, 0}).OutputTerminal(3, 0x0302, 2, clock);
}

TEST(Uac2MalformedDescriptors, FailTheProbeWithoutLeavingAnythingBehind) {
    const MalformedCase cases[] = {
        {"feature unit shorter than its master entry",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2)
                     .Raw({9, 0x24, 0x06, 2, 1, 0x0F, 0, 0, 0})
                     .OutputTerminal(3, 0x0302, 2, 10);
             });
         },
         STATUS_UNSUCCESSFUL},
        {"selector whose sources run past its length",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({7, 0x24, 0x05, 8, 5, 2, 0x03});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"extension unit whose sources run past its length",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({15, 0x24, 0x09, 8, 1, 0, 9, 2, 2, 3, 0, 0, 0, 0, 0});
             });
         },
         STATUS_UNSUCCESSFUL},
        // bNrInPins 255: the count of sources and the fixed fields after them, in 64 bits.
        {"processing unit whose sources run past its length",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({16, 0x24, 0x08, 8, 1, 0, 255, 2, 2, 3, 0, 0, 0, 0, 0, 0});
             });
         },
         STATUS_UNSUCCESSFUL},
        // An extension unit's length: its bmControls is one byte shorter.
        {"processing unit cut before iProcessing",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({16, 0x24, 0x08, 8, 1, 0, 1, 2, 2, 3, 0, 0, 0, 0, 0, 0});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"processing unit without its input pin count",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({6, 0x24, 0x08, 8, 1, 0});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"clock selector that points at itself",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10).ClockSelector(12, {12});
                 PlainPath(b, 12);
             });
         },
         STATUS_INVALID_PARAMETER},
        {"terminal clock link to no clock entity",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 2);
             });
         },
         STATUS_INVALID_PARAMETER},
        {"descriptor of length zero",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({0, 0x24});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"one-byte descriptor of another kind between units",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).Raw({1, 0xFF}).OutputTerminal(3, 0x0302, 1, 10);
             });
         },
         STATUS_UNSUCCESSFUL},
        {"effect unit cut before iEffects",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({11, 0x24, 0x07, 8, 1, 0, 2, 0, 0, 0, 0});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"sampling-rate converter without its clock links",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
                 b.Raw({5, 0x24, 0x0D, 8, 2});
             });
         },
         STATUS_UNSUCCESSFUL},
        {"AS general descriptor cut before bmChannelConfig ends",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
             }, 14);
         },
         STATUS_UNSUCCESSFUL},
        // Its one interface is left out: no interface is left to stream.
        {"streaming link to a feature unit",
         [] {
             return Path([](auto& b) {
                 b.ClockSource(10);
                 PlainPath(b, 10);
             }, 16, 2);
         },
         STATUS_DEVICE_CONFIGURATION_ERROR},
    };
    for (const MalformedCase& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(c.Build().Build(), Uac2Options());
            EXPECT_EQ(device.Start(), c.Expected);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

// A clock whose RANGE answer lists these subranges (min, max, res).
void ScriptClockRanges(Uac1HalFixture& device, std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> ranges) {
    std::vector<uint8_t> answer = {uint8_t(ranges.size()), 0};
    for (const auto& [minimum, maximum, resolution] : ranges) {
        for (uint32_t v : {minimum, maximum, resolution}) {
            for (int i = 0; i < 4; ++i) {
                answer.push_back(uint8_t(v >> (8 * i)));
            }
        }
    }
    testbed::RequestScript script;
    script.match = [](const testbed::SetupPacket& s) { return s.request == 0x02 && s.value == 0x0100; };
    script.action = testbed::RequestScript::Action::Answer;
    script.data = answer;
    device.Device().Script(script);
}

// The example headset with its render setting carrying the device's own data (bmFormats bit 31)
// and declaring the valid-alternate-settings control.
std::vector<uint8_t> DeviceDataHeadset() {
    std::vector<uint8_t> configuration = HeadsetBuilder().Build();
    const uint8_t general[] = {0x10, 0x24, 0x01, 0x01};
    auto at = std::search(configuration.begin(), configuration.end(), std::begin(general), std::end(general));
    EXPECT_NE(at, configuration.end());
    at[4] = 0x04;  // bmControls: valid alternate settings readable
    std::fill(at + 6, at + 10, uint8_t{0});
    at[9] = 0x80;  // bmFormats: raw data only
    return configuration;
}

TEST(Uac2DeviceFormats, ArePublishedOnlyOnTheSettingsTheDeviceListsAsValid) {
    struct Case {
        const char* What;
        std::optional<std::vector<uint8_t>> ValidSettings;  // scripted answer; none: the model's own
        bool Stall;
        size_t Records;
    };
    const Case cases[] = {
        {"settings 0 and 1 listed: one record per clock rate", std::nullopt, false, 3},
        {"only setting 0 listed", std::vector<uint8_t>{1, 0x01}, false, 0},
        {"the request stalled", std::nullopt, true, 0},
    };
    const auto isValidSettings = [](const testbed::SetupPacket& s) {
        return s.requestType == 0xA1 && s.request == 0x01 && s.value == 0x0200 && s.index == 1;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(DeviceDataHeadset(), Uac2Options());
            if (c.ValidSettings) {
                Answer(device, isValidSettings, *c.ValidSettings);
            }
            if (c.Stall) {
                device.Device().Script({isValidSettings, testbed::RequestScript::Action::Stall, {}});
            }
            // An interface left without a format it can stream is left out, as a UAC1 one is; the
            // microphone's starts alone.
            ASSERT_EQ(device.Start(), STATUS_SUCCESS);
            EXPECT_EQ(device.Device().CountRequests(isValidSettings), size_t{3}) << "asked once per rate";
            ASSERT_EQ(device.Hal()->GetStreamEngineCount(), c.Records != 0 ? 2u : 1u);
            if (c.Records == 0) {
                continue;
            }
            size_t records = 0;
            for (const auto& f : device.EngineFormats(0)) {
                EXPECT_EQ(f.SubFormat.Data1, 0x0D8Cu);
                ++records;
            }
            EXPECT_EQ(records, c.Records);
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

using Subranges = std::vector<std::tuple<uint32_t, uint32_t, uint32_t>>;

// The discrete rates, each after `repeats` ranges the clock does not keep (continuous, or a
// repeat of 48000 Hz).
Subranges ManyRanges(size_t repeats, const std::vector<uint32_t>& rates) {
    Subranges ranges;
    for (size_t i = 0; i < repeats; ++i) {
        ranges.push_back(i % 2 == 0 ? std::tuple<uint32_t, uint32_t, uint32_t>{8000, 96000, 1}
                                    : std::tuple<uint32_t, uint32_t, uint32_t>{48000, 48000, 0});
    }
    for (uint32_t rate : rates) {
        ranges.push_back({rate, rate, 0});
    }
    return ranges;
}

std::vector<uint32_t> DistinctRates(uint32_t count) {
    std::vector<uint32_t> rates;
    for (uint32_t i = 0; i < count; ++i) {
        rates.push_back(8000 + 1000 * i);
    }
    return rates;
}

TEST(Uac2ClockRates, OnlyDiscreteNonZeroRatesCountAndAClockWithoutOneFailsTheProbe) {
    struct Case {
        const char* What;
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> Ranges;
        NTSTATUS Expected;
        std::vector<ULONG> Rates;
    };
    const Case cases[] = {
        {"discrete rates around a continuous one", {{44100, 44100, 0}, {8000, 96000, 1}, {48000, 48000, 0}},
         STATUS_SUCCESS, {44100, 48000}},
        {"a rate listed twice", {{48000, 48000, 0}, {48000, 48000, 0}}, STATUS_SUCCESS, {48000}},
        {"zero rates only", {{0, 0, 0}, {0, 0, 0}}, STATUS_UNSUCCESSFUL, {}},
        {"a continuous range only", {{8000, 96000, 1}}, STATUS_UNSUCCESSFUL, {}},
        // At most 30 rates are kept; ranges the clock does not keep do not count.
        {"40 ranges keeping two rates", ManyRanges(38, {44100, 48000}), STATUS_SUCCESS, {48000, 44100}},
        {"31 rates kept", ManyRanges(0, DistinctRates(31)), STATUS_INSUFFICIENT_RESOURCES, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        {
            Uac1HalFixture device(HeadsetBuilder().Build(), Uac2Options());
            ScriptClockRanges(device, c.Ranges);
            ASSERT_EQ(device.Start(), c.Expected);
            if (NT_SUCCESS(c.Expected)) {
                std::vector<ULONG> rates;
                for (const auto& f : device.EngineFormats(0)) {
                    rates.push_back(f.Format.nSamplesPerSec);
                }
                EXPECT_EQ(rates, c.Rates);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

}  // namespace
