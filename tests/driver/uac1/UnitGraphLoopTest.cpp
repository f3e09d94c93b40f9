// Unit graphs with a loop, in both classes: a unit fed by itself or by a unit downstream of it,
// or by an output terminal, is no graph a device may have, and the start is refused as a
// malformed descriptor set; paths that part and join again are no loop and start.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <array>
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

}  // namespace
