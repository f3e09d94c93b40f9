// The UAC1 HAL's status thread on a started headset: status words from the interrupt endpoint,
// stopping while it waits (also with the device gone), restarting after a failed start.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "FirstBuildOnly.h"
#include "UacDescriptorBuilder.h"
#include "Uac1DriverFixture.h"

namespace {

using namespace uac1test;

// Unit ID the status words name, and the entity byte of the control request in TurnVolume (2 << 8
// gives 0x0200).
constexpr uint8_t kRenderFeatureUnit = 2;

// What the HAL's listeners hear.
struct ListenerLog {
    // Unit IDs in the order the listener heard them; repeats are kept so HeardOf can count how
    // many times each unit was announced.
    std::vector<ULONG> Units;
    // Registered by Listen with the fixture's ListenerLog as context; the argument is read as a
    // HalNotifyMessage and the third parameter is not used.
    static void Heard(PVOID context, PVOID argument, PVOID) {
        const auto* message = static_cast<const HalNotifyMessage*>(argument);
        static_cast<ListenerLog*>(context)->Units.push_back(message->UnitId);
    }
};

// Runs work on its own thread; a hang past the deadline fails the test, and rescue gets the
// stuck work going again so the test can end.
void RunWithDeadline(const std::function<void()>& work, const std::function<void()>& rescue, const char* what) {
    // Atomic because the worker thread sets it while this thread polls it.
    std::atomic<bool> done{false};
    // The lambda captures work and done by reference; the join at the end keeps both alive until
    // the worker returns.
    std::thread worker([&] {
        work();
        done = true;
    });
    {
        platform::ScopedExternalWait outside;
        // Polls every 2 ms for up to 10 seconds, so a finished call costs little and a hung one
        // ends the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // On a timeout the failure is recorded, but the worker must still be joined, so rescue has to
    // unblock the stuck call (the removal tests complete the pending transfer as cancelled) or the
    // join below waits for ever.
    if (!done) {
        ADD_FAILURE() << what << " did not finish";
        rescue();
    }
    platform::ScopedExternalWait outside;
    worker.join();
}

class Uac1StatusThread : public Uac1DriverTest {
protected:
    // Asserts inside a void helper only leave the helper, so a test calling it goes on after a
    // failed start. The last check expects exactly one request pending on the interrupt endpoint
    // after start.
    void StartHeadset() {
        ASSERT_EQ(Start(StatusHeadsetConfiguration()), STATUS_SUCCESS);
        ASSERT_NE(Hal(), nullptr);
        ASSERT_EQ(PendingStatusRequests(), 1u) << "the status thread waits on the interrupt endpoint";
    }
    // Registers Heard with the fixture's log; the handle is kept so TearDown can remove it.
    void Listen() {
        ASSERT_EQ(Extension()->Hal->RegisterHalCallback(ListenerLog::Heard, &heard, &registration), STATUS_SUCCESS);
    }
    // Unregisters before the base teardown, while the HAL is still there, because the callback
    // writes into this fixture's log.
    void TearDown() override {
        if (registration != nullptr) {
            Extension()->Hal->UnregisterHalCallback(registration);
        }
        Uac1DriverTest::TearDown();
    }
    // How often the listeners heard of the render path's unit of this type.
    size_t HeardOf(ULONG type) {
        // Goes through every HAL unit and, for each unit of the given type, adds how often its ID
        // appears in the log; units whose GetUnit fails are skipped.
        AudioHalInterface* hal = Extension()->Hal;
        size_t count = 0;
        for (ULONG i = 0; i < hal->GetUnitCount(); ++i) {
            UnitInterface* unit = nullptr;
            if (NT_SUCCESS(hal->GetUnit(i, &unit)) && unit->GetUnitType() == type) {
                count += std::count(heard.Units.begin(), heard.Units.end(), unit->GetUnitId());
            }
        }
        return count;
    }
    // The device's own volume of one channel of the render feature unit, as if turned on it.
    void TurnVolume(uint8_t channel, int16_t value) {
        // Writes the value into the device model's stored control, not through the driver, so only
        // a status word makes the driver read it again. The value is sent little-endian: -20 * 256
        // = -5120 = 0xEC00 goes as {0x00, 0xEC}.
        ASSERT_TRUE(model->Controls().SetCurrent(kRenderFeatureUnit << 8, uint16_t(0x0200 | channel),
                                                 {uint8_t(value), uint8_t(uint16_t(value) >> 8)}));
    }

    ListenerLog heard;
    // Stays null until Listen succeeds; TearDown checks it.
    PVOID registration = nullptr;
};

TEST_F(Uac1StatusThread, AFeatureUnitStatusWordTellsTheListenersOnceAboutTheChange) {
    StartHeadset();
    Listen();
    // Both channels are changed before any status word, so the first read of volume differs from
    // what was read at start.
    TurnVolume(1, -20 * 256);
    TurnVolume(2, -20 * 256);
    // The first argument 0x81 names a streaming interface, so no listener is told.
    ASSERT_TRUE(SendStatus(0x81, kRenderFeatureUnit));
    EXPECT_TRUE(heard.Units.empty()) << "a status word from a streaming interface is not the control interface's";
    // 0x80 names the control interface; this word leads to one volume and one mute notification.
    ASSERT_TRUE(SendStatus(0x80, kRenderFeatureUnit));
    EXPECT_EQ(HeardOf(kUnitVolume), 1u) << ::testing::PrintToString(heard.Units);
    EXPECT_EQ(HeardOf(kUnitMute), 1u) << "mute is read again on every status word";
    // A second word with no control change in between: mute is announced again, volume only in the
    // second build.
    ASSERT_TRUE(SendStatus(0x80, kRenderFeatureUnit));
    // The second build's volume control is read again on every status word, like mute; the
    // first build's volume did not change since.
    const size_t kVolumeHeard = IsSecondBuild() ? 2 : 1;
    EXPECT_EQ(HeardOf(kUnitVolume), kVolumeHeard);
    EXPECT_EQ(HeardOf(kUnitMute), 2u);
    // The total is two mute notifications plus the volume count: 4 in the second build, 3 in the
    // first.
    EXPECT_EQ(heard.Units.size(), 2 + kVolumeHeard) << "nothing outside the feature unit is told";
    // The thread re-arms its interrupt request after each status word it handles.
    EXPECT_EQ(PendingStatusRequests(), 1u);
}

// Unit 99 is not in the configuration, and the one-byte interrupt packet is shorter than a status
// word; neither reaches a listener.
TEST_F(Uac1StatusThread, StatusWordsNamingNoUnitOrCutShortAreIgnored) {
    StartHeadset();
    Listen();
    TurnVolume(1, -30 * 256);
    TurnVolume(2, -30 * 256);
    ASSERT_TRUE(SendStatus(0x80, 99));
    ASSERT_TRUE(model->Endpoints().RaiseInterrupt({0x80}));
    // Gives the status thread time to handle the short packet before the log is checked.
    Settle();
    EXPECT_TRUE(heard.Units.empty());
    EXPECT_EQ(PendingStatusRequests(), 1u) << "the thread goes on reading";
}

// The pending interrupt request completes with a stall; exactly one transfer is completed, and the
// thread posts no new request.
TEST_F(Uac1StatusThread, AFailedInterruptRequestEndsTheThreadAndStopDoesNotWaitForIt) {
    StartHeadset();
    ASSERT_EQ(platform::usb::CompletePendingTransfers(pdo, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID), 1u);
    Settle();
    EXPECT_EQ(PendingStatusRequests(), 0u);
    // The rescue is empty: once the thread has ended there is no request left to complete.
    RunWithDeadline([&] { EXPECT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS); }, [] {}, "removal");
}

// The request is still pending when removal starts, so removal has to abort it; the rescue only
// completes it as cancelled if removal hangs.
TEST_F(Uac1StatusThread, RemovalWhileTheThreadWaitsAbortsItsRequest) {
    StartHeadset();
    RunWithDeadline([&] { EXPECT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS); },
                    [&] { platform::usb::CompletePendingTransfers(pdo, STATUS_CANCELLED, USBD_STATUS_CANCELED); },
                    "removal");
    EXPECT_EQ(PendingStatusRequests(), 0u);
}

// The model is unplugged and the adapter is told the device is gone, so the abort fails while the
// bus still holds the request. Surprise removal must then cancel that request itself, and it logs
// "abort failed".
TEST_F(Uac1StatusThread, SurpriseRemovalOfAGoneDeviceCancelsTheRequestTheAbortCannotReach) {
    StartHeadset();
    model->Unplug();
    // What the adapter object learns from its first request that finds the device gone.
    PVOID usb = nullptr;
    // QueryInterface adds a reference, which the Release below gives back.
    ASSERT_EQ(Extension()->Hal->QueryInterface(IID_UsbDeviceInterface, &usb), STATUS_SUCCESS);
    static_cast<UsbDeviceInterface*>(usb)->SetDevicePresent(0);
    static_cast<UsbDeviceInterface*>(usb)->Release();
    ASSERT_EQ(PendingStatusRequests(), 1u) << "the bus still holds the request";
    // Clears the trace so the later check only sees messages from the surprise removal.
    platform::ClearTrace();
    RunWithDeadline([&] { pnp->SurpriseRemoveDevice(); },
                    [&] { platform::usb::CompletePendingTransfers(pdo, STATUS_CANCELLED, USBD_STATUS_CANCELED); },
                    "surprise removal");
    EXPECT_EQ(PendingStatusRequests(), 0u);
    EXPECT_TRUE(platform::TraceContains("abort failed"));
}

struct StatusEndpointCase {
    const char* What;
    uint8_t Address;  // 0: none
    uint16_t MaxPacket;
    // Number of interrupt requests expected to be pending after start.
    size_t Requests;
};

class Uac1StatusEndpoint : public Uac1DriverTest, public ::testing::WithParamInterface<StatusEndpointCase> {};

// The configuration gets an interrupt endpoint only when the case gives an address. Each case then
// removes the device, so a request left pending by the driver would make the removal time out.
TEST_P(Uac1StatusEndpoint, OnlyATwoByteInterruptInEndpointGetsAThread) {
    const StatusEndpointCase& c = GetParam();
    UacDescriptorBuilder builder;
    builder.AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute, Volume, Volume}).OutputTerminal(3, 0x0302, 2);
    if (c.Address != 0) {
        builder.InterruptEndpoint(c.Address, c.MaxPacket);
    }
    builder.AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196, 0x81);
    ASSERT_EQ(Start(builder.Build()), STATUS_SUCCESS) << c.What;
    EXPECT_EQ(PendingStatusRequests(), c.Requests) << c.What;
    RunWithDeadline([&] { EXPECT_EQ(pnp->RemoveDevice(), STATUS_SUCCESS); },
                    [&] { platform::usb::CompletePendingTransfers(pdo, STATUS_CANCELLED, USBD_STATUS_CANCELED); },
                    c.What);
}

// Clearing bit 7 of kStatusEndpoint turns it into an OUT address. Only the IN endpoint with 2-byte
// packets ends up with a pending request.
INSTANTIATE_TEST_SUITE_P(Endpoints, Uac1StatusEndpoint,
                         ::testing::Values(StatusEndpointCase{"no endpoint", 0, 0, 0},
                                           StatusEndpointCase{"four-byte packets", kStatusEndpoint, 4, 0},
                                           StatusEndpointCase{"an OUT endpoint", kStatusEndpoint & 0x7F, 2, 0},
                                           StatusEndpointCase{"the status endpoint", kStatusEndpoint, 2, 1}));

// A HAL start that fails takes nothing with it, and the next one starts the thread.
struct StartFailureCase {
    const char* What;
    // Breaks the device or the platform before the restart; the fault is cleared again after the
    // failed start.
    std::function<void(testbed::UsbDeviceModel&)> Break;
    // Status the broken start must return.
    NTSTATUS Expected;
};

// Derives from the status-thread fixture to reuse StartHeadset and its teardown.
class Uac1StatusStartFailure : public Uac1StatusThread, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(Uac1StatusStartFailure, LeavesNoThreadAndTheNextStartWorks) {
    const StartFailureCase& c = GetParam();
    StartHeadset();
    // Goes through CAudioHal* to reach the AudioHalInterface base, whose Stop and Start are called
    // directly rather than through device removal and start.
    AudioHalInterface* hal = static_cast<AudioHalInterface*>(static_cast<CAudioHal*>(Hal()));
    ASSERT_EQ(hal->Stop(), STATUS_SUCCESS);
    ASSERT_EQ(PendingStatusRequests(), 0u);
    c.Break(*model);
    EXPECT_EQ(hal->Start(), c.Expected) << c.What;
    // Faults and request scripts are cleared before the second start, so only what the failed
    // start left behind can affect it.
    platform::ClearFaults();
    model->ClearScripts();
    Settle();
    // A failed start must leave no interrupt request pending.
    EXPECT_EQ(PendingStatusRequests(), 0u) << c.What;
    ASSERT_EQ(hal->Start(), STATUS_SUCCESS) << c.What;
    Settle();
    EXPECT_EQ(PendingStatusRequests(), 1u) << c.What;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, Uac1StatusStartFailure,
    ::testing::Values(
        StartFailureCase{"the interface selection stalls",
                         [](testbed::UsbDeviceModel& device) {
                             // Stalls bRequest 11 (the standard USB SET_INTERFACE) sent to
                             // interface 0 with request type 0x01.
                             device.Script({.match = [](const testbed::SetupPacket& setup) {
                                                return setup.requestType == 0x01 && setup.request == 11 &&
                                                       setup.index == 0;
                                            },
                                            .action = testbed::RequestScript::Action::Stall});
                         },
                         STATUS_UNSUCCESSFUL},
        StartFailureCase{"no pool for the selection",
                         [](testbed::UsbDeviceModel&) { platform::FailPoolTag(MakePoolTag("URB ")); },
                         STATUS_INSUFFICIENT_RESOURCES},
        StartFailureCase{"no thread", [](testbed::UsbDeviceModel&) { platform::FailCall(platform::Fault::Thread, 1); },
                         STATUS_INSUFFICIENT_RESOURCES}));

}  // namespace
