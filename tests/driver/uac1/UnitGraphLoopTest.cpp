// Unit graphs with a loop, in both classes: a unit fed by itself or by a unit downstream of it,
// or by an output terminal, is no graph a device may have, and the start is refused as a
// malformed descriptor set; paths that part and join again are no loop and start. The same one
// judgment refuses two entities of one id, a source that names nothing and a mixer or selector
// without inputs; a streaming terminal whose path reaches no output terminal leaves its
// interface out, not the device. UAC2 clock links are judged by the same check. A fault on no
// stream's path (a dangling unit, a terminal pair of its own) leaves the device starting.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "Uac1HalFixture.h"
#include "uac2/Uac2DescriptorBuilder.h"
#include "uac2/Uac2TestSupport.h"

namespace {

using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;

constexpr uint8_t kNoSelector = 0;

// A headset's microphone path: microphone 4, feature unit 5, selector 7 (two inputs) and
// streaming output terminal 6; 3 is the headphone output terminal.
struct MicrophoneGraph {
    const char* What;
    uint8_t FeatureSource;
    std::array<uint8_t, 2> SelectorSources;  // kNoSelector: the path has none
    uint8_t TerminalSource;
    NTSTATUS Start;
};

const MicrophoneGraph kGraphs[] = {
    {"a selector listing itself", 7, {4, 7}, 5, STATUS_INVALID_PARAMETER},
    {"a selector fed by the feature unit it feeds", 7, {4, 5}, 5, STATUS_INVALID_PARAMETER},
    {"a streaming terminal fed by itself", 4, {kNoSelector}, 6, STATUS_INVALID_PARAMETER},
    {"a streaming terminal fed by the headphone terminal", 4, {kNoSelector}, 3, STATUS_INVALID_PARAMETER},
    {"a feature unit fed by the headphone terminal", 3, {kNoSelector}, 5, STATUS_INVALID_PARAMETER},
    {"a selector with the microphone on both inputs", 7, {4, 4}, 5, STATUS_SUCCESS},
    {"a selector joining the microphone and its feature unit", 4, {4, 5}, 7, STATUS_SUCCESS},
};

std::vector<uint8_t> Uac1Headset(const MicrophoneGraph& g) {
    uac1test::UacDescriptorBuilder b;
    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
    b.InputTerminal(4, 0x0201, 1).FeatureUnit(5, g.FeatureSource, {uac1test::Mute});
    if (g.SelectorSources[0] != kNoSelector) {
        b.SelectorUnit(7, {g.SelectorSources[0], g.SelectorSources[1]});
    }
    b.OutputTerminal(6, 0x0101, g.TerminalSource);
    return b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196)
        .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
        .Build();
}

std::vector<uint8_t> Uac2Headset(const MicrophoneGraph& g) {
    uac2test::Uac2DescriptorBuilder b;
    b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {uac2test::kMuteVolume, 0, 0});
    b.OutputTerminal(3, 0x0302, 2, 10).InputTerminal(4, 0x0201, 10, 1);
    b.FeatureUnit(5, g.FeatureSource, {uac2test::kMuteVolume, 0});
    if (g.SelectorSources[0] != kNoSelector) {
        b.Selector(7, {g.SelectorSources[0], g.SelectorSources[1]});
    }
    b.OutputTerminal(6, 0x0101, g.TerminalSource, 10);
    return b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 1, {{2, 16}}, false).Build();
}

TEST(UnitGraphs, ALoopOrAnOutputTerminalAsSourceRefusesTheStartInBothClasses) {
    for (const MicrophoneGraph& g : kGraphs) {
        for (bool uac2 : {false, true}) {
            SCOPED_TRACE(std::string(uac2 ? "UAC2: " : "UAC1: ") + g.What);
            {
                Uac1HalFixture device(uac2 ? Uac2Headset(g) : Uac1Headset(g),
                                      uac2 ? uac2test::Uac2Options() : TestDeviceOptions{});
                const NTSTATUS status = device.Start();
                EXPECT_EQ(status, g.Start);
                if (NT_SUCCESS(status) && NT_SUCCESS(g.Start)) {
                    EXPECT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
                }
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

// The headset of the loop table without its selector, with one change a row's builder calls
// make after the headphone path (ids 1 to 3) and the microphone (4); by default the microphone's
// feature unit 5 and streaming terminal 6 follow.
struct GraphChange {
    const char* What;
    std::function<void(uac1test::UacDescriptorBuilder&)> Uac1;
    std::function<void(uac2test::Uac2DescriptorBuilder&)> Uac2;
    NTSTATUS Start;
    ULONG Engines = 2;  // of a started device
    bool ThirdInterface = false;  // a render interface linked to input terminal 8
};

void Uac1MicrophonePath(uac1test::UacDescriptorBuilder& b, uint8_t terminalSource = 5) {
    b.FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, terminalSource);
}

void Uac2MicrophonePath(uac2test::Uac2DescriptorBuilder& b, uint8_t terminalSource = 5) {
    b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, terminalSource, 10);
}

using B1 = uac1test::UacDescriptorBuilder;
using B2 = uac2test::Uac2DescriptorBuilder;

const GraphChange kChanges[] = {
    {"two units of one id",
     [](B1& b) { b.FeatureUnit(5, 4, {uac1test::Mute}).FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5); },
     [](B2& b) {
         b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).FeatureUnit(5, 4, {uac2test::kMuteVolume, 0});
         b.OutputTerminal(6, 0x0101, 5, 10);
     },
     STATUS_INVALID_PARAMETER},
    {"two terminals of one id", [](B1& b) { b.FeatureUnit(5, 4, {uac1test::Mute}).OutputTerminal(3, 0x0101, 5); },
     [](B2& b) { b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).OutputTerminal(3, 0x0101, 5, 10); },
     STATUS_INVALID_PARAMETER},
    {"a unit of a terminal's id", [](B1& b) { b.FeatureUnit(4, 1, {uac1test::Mute}).OutputTerminal(6, 0x0101, 4); },
     [](B2& b) { b.FeatureUnit(4, 1, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, 4, 10); },
     STATUS_INVALID_PARAMETER},
    {"a selector without inputs", [](B1& b) { b.SelectorUnit(7, {}).OutputTerminal(6, 0x0101, 7); },
     [](B2& b) { b.Selector(7, {}).OutputTerminal(6, 0x0101, 7, 10); }, STATUS_INVALID_PARAMETER},
    {"a mixer without inputs", [](B1& b) { b.MixerUnit(7, {}).OutputTerminal(6, 0x0101, 7); },
     [](B2& b) { b.Mixer(7, {}, {}).OutputTerminal(6, 0x0101, 7, 10); }, STATUS_INVALID_PARAMETER},
    // A unit that takes nothing in is one malformation wherever it stands on the path.
    {"a processing unit without inputs under the streaming terminal",
     [](B1& b) { b.ProcessingUnit(7, {}, 7).OutputTerminal(6, 0x0101, 7); },
     [](B2& b) { b.Processing(7, {}).OutputTerminal(6, 0x0101, 7, 10); }, STATUS_INVALID_PARAMETER},
    {"a processing unit without inputs under a feature unit",
     [](B1& b) { b.ProcessingUnit(7, {}, 7).FeatureUnit(5, 7, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5); },
     [](B2& b) { b.Processing(7, {}).FeatureUnit(5, 7, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10); },
     STATUS_INVALID_PARAMETER},
    {"an extension unit without inputs under the streaming terminal",
     [](B1& b) { b.ProcessingUnit(7, {}, 8).OutputTerminal(6, 0x0101, 7); },
     [](B2& b) { b.Extension(7, {}).OutputTerminal(6, 0x0101, 7, 10); }, STATUS_INVALID_PARAMETER},
    {"an extension unit without inputs under a feature unit",
     [](B1& b) { b.ProcessingUnit(7, {}, 8).FeatureUnit(5, 7, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5); },
     [](B2& b) { b.Extension(7, {}).FeatureUnit(5, 7, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10); },
     STATUS_INVALID_PARAMETER},
    {"a source that names nothing", [](B1& b) { b.FeatureUnit(5, 9, {uac1test::Mute}).OutputTerminal(6, 0x0101, 5); },
     [](B2& b) { b.FeatureUnit(5, 9, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 10); },
     STATUS_INVALID_PARAMETER},
    // No unit or terminal has ID 0 here, so a source of 0 names nothing.
    {"a source of ID 0 where no entity has it", [](B1& b) { Uac1MicrophonePath(b, 0); },
     [](B2& b) { Uac2MicrophonePath(b, 0); }, STATUS_INVALID_PARAMETER},
    {"a terminal that takes a clock for its source", nullptr,
     [](B2& b) { Uac2MicrophonePath(b, 10); }, STATUS_INVALID_PARAMETER},
    // The third interface carries nothing anyone hears: it is left out, the others start.
    {"a render interface whose terminal feeds nothing",
     [](B1& b) {
         Uac1MicrophonePath(b);
         b.InputTerminal(8, 0x0101);
     },
     [](B2& b) {
         Uac2MicrophonePath(b);
         b.InputTerminal(8, 0x0101, 10, 2);
     },
     STATUS_SUCCESS, 2, true},
    // On no stream's path a fault leaves the device starting.
    {"a dangling processing unit without inputs",
     [](B1& b) {
         Uac1MicrophonePath(b);
         b.ProcessingUnit(7, {}, 7);
     },
     [](B2& b) {
         Uac2MicrophonePath(b);
         b.Processing(7, {});
     },
     STATUS_SUCCESS},
    {"a dangling selector that lists itself",
     [](B1& b) {
         Uac1MicrophonePath(b);
         b.SelectorUnit(7, {4, 7});
     },
     [](B2& b) {
         Uac2MicrophonePath(b);
         b.Selector(7, {4, 7});
     },
     STATUS_SUCCESS},
    {"a terminal pair of its own whose source names nothing",
     [](B1& b) {
         Uac1MicrophonePath(b);
         b.OutputTerminal(8, 0x0301, 9);
     },
     [](B2& b) {
         Uac2MicrophonePath(b);
         b.OutputTerminal(8, 0x0301, 9, 10);
     },
     STATUS_SUCCESS},
    {"a selector of one input", [](B1& b) { b.FeatureUnit(5, 4, {uac1test::Mute}).SelectorUnit(7, {5}).OutputTerminal(6, 0x0101, 7); },
     [](B2& b) { b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).Selector(7, {5}).OutputTerminal(6, 0x0101, 7, 10); },
     STATUS_SUCCESS},
};

std::vector<uint8_t> Uac1Changed(const GraphChange& c) {
    uac1test::UacDescriptorBuilder b;
    b.AcInterface(0).InputTerminal(1, 0x0101).FeatureUnit(2, 1, {uac1test::Mute}).OutputTerminal(3, 0x0302, 2);
    b.InputTerminal(4, 0x0201, 1);
    c.Uac1(b);
    b.AsInterface(1, 0).AsInterface(1, 1).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196);
    b.AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98);
    if (c.ThirdInterface) {
        b.AsInterface(3, 0).AsInterface(3, 1).AsGeneral(8).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x03, 196);
    }
    return b.Build();
}

std::vector<uint8_t> Uac2Changed(const GraphChange& c) {
    uac2test::Uac2DescriptorBuilder b;
    b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {uac2test::kMuteVolume, 0, 0});
    b.OutputTerminal(3, 0x0302, 2, 10).InputTerminal(4, 0x0201, 10, 1);
    c.Uac2(b);
    b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 1, {{2, 16}}, false);
    if (c.ThirdInterface) {
        b.Streaming(3, 8, 2, {{2, 16}});
    }
    return b.Build();
}

ULONG StreamingInputTerminals(AudioHalInterface* hal) {
    ULONG count = 0;
    for (ULONG i = 0; i < hal->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        TerminalInterface* terminal = nullptr;
        if (!NT_SUCCESS(hal->GetUnit(i, &unit)) || unit->GetUnitType() != kUnitInputTerminal ||
            !NT_SUCCESS(unit->QueryInterface(IID_TerminalInterface, reinterpret_cast<PVOID*>(&terminal)))) {
            continue;
        }
        ULONG index = kTerminalTypeIndexCount;
        count += NT_SUCCESS(terminal->GetTerminalTypeCurrentValue(&index)) && index == kTerminalStream;
        terminal->Release();
    }
    return count;
}

// UAC2 clock links, judged by the same check as the audio sources with the same status: a
// terminal's, a rate converter's, a clock selector's inputs and a multiplier's source must each
// name a clock entity, and the clock links form no loop. The headset of the loop table with clock
// 10, the clock entities a row's builder adds and the terminals' clock links it names.
struct ClockChange {
    const char* What;
    std::function<void(uac2test::Uac2DescriptorBuilder&)> Clocks;
    uint8_t StreamingClock;  // the microphone's streaming terminal's
    uint8_t HeadphoneClock;  // the headphone output terminal's, which no stream links to
    NTSTATUS Start;
    uint8_t StreamingSource = 5;  // the microphone's streaming terminal's
};

TEST(UnitGraphs, EveryClockLinkIsJudgedWithTheAudioSources) {
    const auto none = [](B2&) {};
    const ClockChange changes[] = {
        {"a streaming terminal's clock that names nothing", none, 11, 10, STATUS_INVALID_PARAMETER},
        {"a streaming terminal's clock that names a unit", none, 5, 10, STATUS_INVALID_PARAMETER},
        {"a headphone terminal's clock that names nothing", none, 10, 11, STATUS_INVALID_PARAMETER},
        // Terminals 20 and 21 carry no stream: their clocks are on no stream's path.
        {"an unconnected terminal's clock that names nothing",
         [](B2& b) { b.InputTerminal(20, 0x0201, 11, 1).OutputTerminal(21, 0x0301, 20, 10); }, 10, 10, STATUS_SUCCESS},
        {"an unconnected terminal's clock that names a unit",
         [](B2& b) { b.InputTerminal(20, 0x0201, 10, 1).OutputTerminal(21, 0x0301, 20, 5); }, 10, 10, STATUS_SUCCESS},
        {"a clock selector of two clocks", [](B2& b) { b.ClockSource(11).ClockSelector(12, {10, 11}); }, 12, 12,
         STATUS_SUCCESS},
        // A selector runs from any input that is a clock: one that is not leaves it usable.
        {"a clock selector whose first input names nothing", [](B2& b) { b.ClockSelector(12, {13, 10}); }, 12, 10,
         STATUS_SUCCESS},
        {"a clock selector whose second input names nothing", [](B2& b) { b.ClockSelector(12, {10, 13}); }, 12, 10,
         STATUS_SUCCESS},
        {"a clock selector whose first input is a unit", [](B2& b) { b.ClockSelector(12, {5, 10}); }, 12, 10,
         STATUS_SUCCESS},
        {"a clock selector whose inputs name nothing", [](B2& b) { b.ClockSelector(12, {13, 14}); }, 12, 10,
         STATUS_INVALID_PARAMETER},
        {"a clock selector whose inputs are a unit and nothing", [](B2& b) { b.ClockSelector(12, {5, 13}); }, 12, 10,
         STATUS_INVALID_PARAMETER},
        {"a clock selector of a missing input and one looping back", [](B2& b) { b.ClockSelector(12, {13, 12}); }, 12,
         10, STATUS_INVALID_PARAMETER},
        {"a clock selector without inputs", [](B2& b) { b.ClockSelector(12, {}); }, 12, 10, STATUS_INVALID_PARAMETER},
        {"a clock selector that lists itself", [](B2& b) { b.ClockSelector(12, {10, 12}); }, 12, 10,
         STATUS_INVALID_PARAMETER},
        {"a clock multiplier of a clock source", [](B2& b) { b.Raw({7, 0x24, 0x0C, 12, 10, 0, 0}); }, 12, 10,
         STATUS_SUCCESS},
        {"a clock multiplier of a terminal", [](B2& b) { b.Raw({7, 0x24, 0x0C, 12, 4, 0, 0}); }, 12, 10,
         STATUS_INVALID_PARAMETER},
        {"a clock multiplier and a selector feeding each other",
         [](B2& b) { b.Raw({7, 0x24, 0x0C, 12, 13, 0, 0}).ClockSelector(13, {12}); }, 12, 10, STATUS_INVALID_PARAMETER},
        {"a rate converter whose clock out names nothing", [](B2& b) { b.RateConverter(7, 5, 10, 13); }, 10, 10,
         STATUS_INVALID_PARAMETER, 7},
        {"a rate converter whose clock in names a unit", [](B2& b) { b.RateConverter(7, 5, 5, 10); }, 10, 10,
         STATUS_INVALID_PARAMETER, 7},
        {"a rate converter on no stream's path whose clock out names nothing",
         [](B2& b) { b.RateConverter(7, 4, 10, 13); }, 10, 10, STATUS_SUCCESS},
    };
    for (const ClockChange& c : changes) {
        SCOPED_TRACE(c.What);
        {
            uac2test::Uac2DescriptorBuilder b;
            b.ClockSource(10).InputTerminal(1, 0x0101, 10, 2).FeatureUnit(2, 1, {uac2test::kMuteVolume, 0, 0});
            b.OutputTerminal(3, 0x0302, 2, c.HeadphoneClock).InputTerminal(4, 0x0201, 10, 1);
            b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, c.StreamingSource, c.StreamingClock);
            c.Clocks(b);
            Uac1HalFixture device(b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 1, {{2, 16}}, false).Build(),
                                  uac2test::Uac2Options());
            const NTSTATUS status = device.Start();
            EXPECT_EQ(status, c.Start);
            if (NT_SUCCESS(status) && NT_SUCCESS(c.Start)) {
                EXPECT_EQ(device.Hal()->GetStreamEngineCount(), 2u);
            }
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
}

TEST(UnitGraphs, OneJudgmentRefusesDuplicateIdsMissingSourcesAndUnitsWithoutInputsInBothClasses) {
    for (const GraphChange& c : kChanges) {
        for (bool uac2 : {false, true}) {
            if (!(uac2 ? bool(c.Uac2) : bool(c.Uac1))) {
                continue;
            }
            SCOPED_TRACE(std::string(uac2 ? "UAC2: " : "UAC1: ") + c.What);
            {
                Uac1HalFixture device(uac2 ? Uac2Changed(c) : Uac1Changed(c),
                                      uac2 ? uac2test::Uac2Options() : TestDeviceOptions{});
                const NTSTATUS status = device.Start();
                EXPECT_EQ(status, c.Start);
                if (NT_SUCCESS(status) && NT_SUCCESS(c.Start)) {
                    EXPECT_EQ(device.Hal()->GetStreamEngineCount(), c.Engines);
                    // A left-out interface takes its terminal out of the topology too.
                    EXPECT_EQ(StreamingInputTerminals(device.Hal()), 1u);
                }
            }
            EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
        }
    }
}

}  // namespace
