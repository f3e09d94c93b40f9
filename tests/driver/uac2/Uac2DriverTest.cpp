// A whole driver build on a UAC2 headset whose headphones jack reports its connector and whose
// output terminal the device switches between headphones and a speaker: the status thread's
// interrupts unregister and register the wave subdevices, after "UpdateMiniportDelay" when set.
#include <gtest/gtest.h>
#include <testing/io.h>
#include <testing/platform.h>
#include <testing/registry.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "uac2/HalUAC20.h"
#include "Uac2DescriptorBuilder.h"
#include "uac1/Uac1DriverFixture.h"

namespace {

using namespace uac2test;
using testbed::SetupPacket;

constexpr uint8_t kStatusEndpoint = 0x87;
constexpr uint8_t kHeadphonesTerminal = 3;
constexpr uint16_t kHeadphones = 0x0302;
constexpr uint16_t kSpeaker = 0x0301;
constexpr uint16_t kTerminalType = 0x0800;
constexpr uint16_t kConnector = 0x0200;
constexpr uint16_t kConnectorIndex = kHeadphonesTerminal << 8;  // Audio Control interface 0
const std::vector<uint8_t> kStereoConnected = {2, 0x03, 0, 0, 0, 0};
const std::vector<uint8_t> kNothingConnected(6, 0);
constexpr uint16_t kConnectorReadable = 0x0004;

class Uac2Driver : public uac1test::Uac1DriverTest {
protected:
    // Beyond the class controls the device keeps each switchable output terminal's types and
    // the current one, and one jack on both channels whose presence the connector tells.
    NTSTATUS StartHeadset(std::vector<uint8_t> configuration = HeadphonesAndMicrophone(true),
                          std::vector<uint8_t> switchable = {kHeadphonesTerminal}) {
        controls.Codes = uac1test::kUac2TerminalCodes;
        for (uint8_t id : switchable) {
            controls.Terminals[id] = {.Id = id, .Types = {kHeadphones, kSpeaker}, .Current = kHeadphones};
        }
        testbed::DeviceFile file;
        file.name = "UAC2 switchable headset";
        file.speed = testbed::UsbSpeed::High;
        file.deviceDescriptor = {18, 1, 0x00, 0x02, 0xEF, 0x02, 0x01, 64, 0x11, 0x3F, 0x20, 0x0A, 0x00, 0x01, 1, 2, 3, 1};
        file.configurationDescriptor = std::move(configuration);
        return StartFile(std::move(file), {[this](const SetupPacket& setup, std::span<uint8_t> data) {
                             return controls(setup, data);
                         }});
    }
    static std::vector<uint8_t> HeadphonesAndMicrophone(bool statusEndpoint = true) {
        Uac2DescriptorBuilder builder;
        builder.ClockSource(10)
            .InputTerminal(1, 0x0101, 10, 2)
            .FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume})
            .OutputTerminal(kHeadphonesTerminal, kHeadphones, 2, 10, kConnectorReadable)
            .InputTerminal(4, 0x0201, 10, 1)
            .FeatureUnit(5, 4, {kMuteVolume, 0})
            .OutputTerminal(6, 0x0101, 5, 10);
        if (statusEndpoint) builder.StatusEndpoint(kStatusEndpoint);
        return builder.Streaming(1, 1, 2, {{4, 24}}).Streaming(2, 6, 1, {{2, 16}}, false).Build();
    }
    void SetUpdateMiniportDelay(ULONG milliseconds) {
        platform::SetRegistryDword(platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings",
                                   u"UpdateMiniportDelay", milliseconds);
    }
    // The device changes a terminal's type and says so with a CUR interrupt of the
    // terminal-type control.
    void SwitchTo(uint16_t type, uint8_t terminal = kHeadphonesTerminal) {
        ASSERT_EQ(PendingStatusRequests(), 1u);
        controls.Terminals[terminal].Current = type;
        ASSERT_TRUE(model->RaiseUac2Interrupt(0, 1, kTerminalType, uint16_t(terminal << 8)));
        Settle();
    }
    void ChangeConnector(const std::vector<uint8_t>& cluster) {
        ASSERT_EQ(PendingStatusRequests(), 1u);
        ASSERT_TRUE(model->ChangeUac2Control(kConnectorIndex, kConnector, cluster));
        Settle();
    }
    std::vector<std::string> SortedWaveSubdevices() const {
        std::vector<std::string> names = WaveSubdevices();
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Uac2Driver, StartsOnTheGenericUac2HalWithBothPathsRegistered) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    EXPECT_TRUE(platform::TraceContains("chose CHalUAC20"));
    EXPECT_EQ(SortedWaveSubdevices(), (std::vector<std::string>{"HPOut00", "MicIn00"}));
    EXPECT_EQ(PendingStatusRequests(), 1u);
}

TEST_F(Uac2Driver, TheHeadphonesConnectorUnregistersAndRegistersTheirWaveSubdevice) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    ChangeConnector(kNothingConnected);
    EXPECT_EQ(WaveSubdevices(), std::vector<std::string>{"MicIn00"});
    EXPECT_EQ(EngineNames(), (std::vector<std::string>{"HPOut00", "MicIn00"})) << "the engine keeps its name";
    ChangeConnector(kStereoConnected);
    EXPECT_EQ(SortedWaveSubdevices(), (std::vector<std::string>{"HPOut00", "MicIn00"}));
    EXPECT_EQ(PendingStatusRequests(), 1u);
}

// The index a terminal-type interrupt makes current is kept as the terminal's stored value, with
// the interrupt's own reading of a streaming terminal type as a speaker; a type the terminal does
// not list keeps the current one, as at start-up.
TEST_F(Uac2Driver, ATerminalTypeInterruptStoresTheListedIndexItMapsTo) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    const std::u16string settings = platform::DeviceKeyPath(pdo, PLUGPLAY_REGKEY_DRIVER) + u"\\Settings";
    struct Row {
        uint16_t Type;
        ULONG Index;
        const char* Engine;
    };
    const Row rows[] = {{kSpeaker, 1, "SPKOut00"},    {0x0306, 1, "SPKOut00"},   {0x0101, 1, "SPKOut00"},
                        {kHeadphones, 2, "HPOut00"}, {0x0306, 2, "HPOut00"}, {0x0603, 2, "HPOut00"}};
    for (const auto& [type, index, engine] : rows) {
        SwitchTo(type);
        EXPECT_EQ(EngineNames().front(), engine) << std::hex << type;
        const auto stored = platform::GetRegistryValue(settings, u"UACUnit03");
        ASSERT_TRUE(stored.has_value()) << std::hex << type;
        ULONG value = 0;
        ASSERT_GE(stored->data.size(), sizeof(value));
        std::memcpy(&value, stored->data.data(), sizeof(value));
        EXPECT_EQ(value, index) << std::hex << type;
    }
}

// Each renamed engine takes the smallest number no other engine of its direction and type
// carries, also past the count of that type at start.
TEST_F(Uac2Driver, RenamedEnginesTakeTheSmallestFreeNumberAndNeverShareOne) {
    constexpr uint8_t kSecondTerminal = 6;
    const std::vector<uint8_t> twoHeadphones = Uac2DescriptorBuilder()
                                                   .ClockSource(10)
                                                   .InputTerminal(1, 0x0101, 10, 2)
                                                   .FeatureUnit(2, 1, {kMuteVolume, kVolume, kVolume})
                                                   .OutputTerminal(kHeadphonesTerminal, kHeadphones, 2, 10,
                                                                   kConnectorReadable)
                                                   .InputTerminal(4, 0x0101, 10, 2)
                                                   .FeatureUnit(5, 4, {kMuteVolume, kVolume, kVolume})
                                                   .OutputTerminal(kSecondTerminal, kHeadphones, 5, 10,
                                                                   kConnectorReadable)
                                                   .StatusEndpoint(kStatusEndpoint)
                                                   .Streaming(1, 1, 2, {{4, 24}})
                                                   .Streaming(2, 4, 2, {{4, 24}})
                                                   .Build();
    ASSERT_EQ(StartHeadset(twoHeadphones, {kHeadphonesTerminal, kSecondTerminal}), STATUS_SUCCESS);
    ASSERT_EQ(EngineNames(), (std::vector<std::string>{"HPOut00", "HPOut01"}));
    struct Step {
        uint8_t Terminal;
        uint16_t Type;
        std::vector<std::string> Names;
    };
    const Step steps[] = {
        {kHeadphonesTerminal, kSpeaker, {"SPKOut00", "HPOut01"}},
        {kSecondTerminal, kSpeaker, {"SPKOut00", "SPKOut01"}},  // past the speakers' count of 0
        {kHeadphonesTerminal, kHeadphones, {"HPOut00", "SPKOut01"}},
        {kSecondTerminal, kHeadphones, {"HPOut00", "HPOut01"}},
    };
    for (const Step& step : steps) {
        SwitchTo(step.Type, step.Terminal);
        EXPECT_EQ(EngineNames(), step.Names) << "terminal " << int(step.Terminal) << " to " << std::hex << step.Type;
        std::vector<std::string> sorted = step.Names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(SortedWaveSubdevices(), sorted);
    }
}

struct DelayCase {
    const char* What;
    std::optional<ULONG> DelayMs;  // the stored value
    ULONG WaitMs;                  // the wait it gives
};

// Time moves only as the test moves it, so a wait on the clock is visible.
class Uac2HeldClock : public Uac2Driver {
protected:
    void TearDown() override {
        platform::SetAutoAdvance(true);  // also when the test stopped early
        Uac2Driver::TearDown();
    }
};

class Uac2ReRegistration : public Uac2HeldClock, public ::testing::WithParamInterface<DelayCase> {};

TEST_P(Uac2ReRegistration, ComesAfterTheConfiguredDelayOnTheVirtualClock) {
    const DelayCase& c = GetParam();
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    if (c.DelayMs) {
        SetUpdateMiniportDelay(*c.DelayMs);
    }
    // Time moves only as the test moves it, so the wait between unregistering and
    // registering the renamed subdevice is visible.
    platform::SetAutoAdvance(false);
    const ULONG delay = c.WaitMs;
    SwitchTo(kSpeaker);
    EXPECT_EQ(EngineNames(), (std::vector<std::string>{"SPKOut00", "MicIn00"}));
    if (delay > 0) {
        EXPECT_EQ(WaveSubdevices(), std::vector<std::string>{"MicIn00"}) << "unregistered, not yet registered";
        platform::AdvanceMs(delay - 1);
        EXPECT_EQ(WaveSubdevices(), std::vector<std::string>{"MicIn00"}) << "1 ms before the delay ends";
        platform::AdvanceMs(1);
        Settle();
    }
    EXPECT_EQ(SortedWaveSubdevices(), (std::vector<std::string>{"MicIn00", "SPKOut00"}));
    EXPECT_EQ(PendingStatusRequests(), 1u) << "the status thread waits again";
}

INSTANTIATE_TEST_SUITE_P(Delays, Uac2ReRegistration,
                         ::testing::Values(DelayCase{"absent", std::nullopt, 0}, DelayCase{"500 ms", 500, 500},
                                           DelayCase{"0", 0, 0}, DelayCase{"10 s, the largest", 10000, 10000},
                                           DelayCase{"an hour, out of range", 3600000, 0}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                             return info.param.DelayMs ? "Ms" + std::to_string(*info.param.DelayMs) : "Absent";
                         });

// A removal while the status thread waits out the delay ends that wait: the removal does not
// wait for the clock.
TEST_F(Uac2HeldClock, ARemovalEndsTheReRegistrationDelayAtOnce) {
    ASSERT_EQ(StartHeadset(), STATUS_SUCCESS);
    SetUpdateMiniportDelay(10000);
    platform::SetAutoAdvance(false);
    SwitchTo(kSpeaker);
    ASSERT_EQ(WaveSubdevices(), std::vector<std::string>{"MicIn00"}) << "the status thread waits";
    const LONGLONG before = platform::Now();
    std::future<NTSTATUS> removal = std::async(std::launch::async, [this] { return pnp->RemoveDevice(); });
    const bool removed = removal.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(removed) << "the removal waited for the delay";
    while (removal.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        platform::AdvanceMs(100);  // lets a removal that waits finish
    }
    EXPECT_EQ(removal.get(), STATUS_SUCCESS);
    if (removed) {
        EXPECT_EQ(platform::Now(), before) << "no virtual time passed";
    }
}

// Without a status thread a type chosen through the pin type renames its engine on the
// requester's thread: a stop during the delay ends that wait as it ends the thread's, and the
// stopped device gets no subdevice back from the rename.
TEST_F(Uac2HeldClock, AStopEndsTheReRegistrationDelayOfATypeChosenWithoutAStatusThread) {
    ASSERT_EQ(StartHeadset(HeadphonesAndMicrophone(false)), STATUS_SUCCESS);
    ASSERT_EQ(PendingStatusRequests(), 0u) << "no status thread";
    SetUpdateMiniportDelay(10000);
    platform::SetAutoAdvance(false);
    AudioHalInterface* hal = ReferenceStartedHal(pnp->FunctionalDevice());  // as a topology miniport holds it
    ASSERT_NE(hal, nullptr);
    OutputPinTypeInterface* pinType = nullptr;
    for (ULONG i = 0; pinType == nullptr && i < hal->GetUnitCount(); ++i) {
        UnitInterface* unit = nullptr;
        PVOID face = nullptr;
        if (NT_SUCCESS(hal->GetUnit(i, &unit)) && NT_SUCCESS(unit->QueryInterface(IID_OutputPinTypeInterface, &face))) {
            pinType = static_cast<OutputPinTypeInterface*>(face);
        }
    }
    ASSERT_NE(pinType, nullptr);
    std::future<NTSTATUS> choice = std::async(std::launch::async, [&] { return pinType->SetTerminalTypeValue(1); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (WaveSubdevices() != std::vector<std::string>{"MicIn00"} && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(WaveSubdevices(), std::vector<std::string>{"MicIn00"}) << "the rename waits out the delay";
    const LONGLONG before = platform::Now();
    EXPECT_EQ(pnp->StopDevice(), STATUS_SUCCESS);
    const bool ended = choice.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the stop left the rename waiting for the clock";
    while (choice.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        platform::AdvanceMs(100);  // lets a rename that waits finish
    }
    EXPECT_NE(choice.get(), STATUS_SUCCESS) << "the type change did not complete";
    if (ended) {
        EXPECT_EQ(platform::Now(), before) << "no virtual time passed";
    }
    EXPECT_EQ(WaveSubdevices(), std::vector<std::string>{}) << "the stopped device has no subdevice";
    pinType->Release();
    hal->Release();
}

}  // namespace
