// The UAC2 HAL's status thread: it keeps one request on the interrupt pipe and one on the bulk
// pipe, turns CUR interrupts of the Audio Control interface into unit refreshes, and stops
// whichever requests are still outstanding.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "uac2/HalUAC20.h"
#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac2test;
using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;

// Both addresses have bit 7 set, so they are IN endpoints: interrupt endpoint 7 and bulk endpoint
// 6.
constexpr uint8_t kStatusEndpoint = 0x87;
constexpr uint8_t kBulkEndpoint = 0x86;

// Counts bulk or interrupt transfers pending on one endpoint without completing any of them.
size_t PendingOn(PDEVICE_OBJECT pdo, uint8_t endpoint) {
    size_t pending = 0;
    platform::usb::CompletePendingTransfers(pdo, STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](PURB urb) {
        UCHAR address = 0;
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            platform::usb::DecodePipeHandle(urb->UrbBulkOrInterruptTransfer.PipeHandle, nullptr, &address) &&
            address == endpoint) {
            ++pending;
        }
        // Returning false leaves every transfer pending, so the walk only counts.
        return false;
    });
    return pending;
}

// Stop must come back while the requests it ends are held below; a hang fails the test.
void StopWithDeadline(Uac1HalFixture& device) {
    // Atomic because the stopper thread writes it while this thread polls it.
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        device.Hal()->Stop();
        done = true;
    });
    {
        platform::ScopedExternalWait outside;
        // Polls every 2 ms for up to 10 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (!done) {
        ADD_FAILURE() << "Stop did not return";
        // After a hang, every held transfer is cancelled so Stop can return and the join below can
        // finish.
        platform::usb::CompletePendingTransfers(device.PhysicalDevice(), STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    platform::ScopedExternalWait outside;
    // The join is reached on every path, since destroying a joinable std::thread calls
    // std::terminate.
    stopper.join();
}

// Completes the request held on one endpoint with a failure.
void FailRequestOn(PDEVICE_OBJECT pdo, uint8_t endpoint) {
    platform::usb::CompletePendingTransfers(pdo, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, [endpoint](PURB urb) {
        UCHAR address = 0;
        platform::usb::DecodePipeHandle(urb->UrbBulkOrInterruptTransfer.PipeHandle, nullptr, &address);
        return address == endpoint;
    });
}

class Uac2StatusThread : public ::testing::Test {
protected:
    // Virtual so Uac2DeviceChange can supply its own descriptors. SetUp runs after construction,
    // so the override is the one called.
    virtual std::vector<uint8_t> Configuration() const {
        return HeadsetBuilder().StatusEndpoint(kStatusEndpoint).BulkEndpoint(kBulkEndpoint).Build();
    }
    // The order is fixture start, callback registration, HAL start, then wait for idle. The status
    // thread's first requests are therefore pending when each test begins.
    void SetUp() override {
        device = std::make_unique<Uac1HalFixture>(Configuration(), Uac2Options());
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        ASSERT_EQ(device->Hal()->RegisterHalCallback(ListenerLog::Heard, &log, &registration), STATUS_SUCCESS);
        ASSERT_EQ(device->Hal()->Start(), STATUS_SUCCESS);
        ASSERT_TRUE(platform::WaitUntilIdle());
    }
    void TearDown() override {
        // TearDown runs even after a failed ASSERT in SetUp, so the device may exist without
        // having started.
        if (device != nullptr) {
            StopWithDeadline(*device);
            EXPECT_EQ(platform::usb::PendingTransferCount(device->PhysicalDevice()), 0u);
            // The callback is unregistered after Stop and before the fixture is destroyed.
            device->Hal()->UnregisterHalCallback(registration);
            device.reset();
        }
        EXPECT_EQ(platform::CheckBalances(), std::vector<std::string>{});
    }
    ULONG UnitOfType(ULONG type) const {
        for (const auto& [id, t] : device->HalUnits()) {
            if (t == type) {
                return id;
            }
        }
        // 0xFFFFFFFF stands for no unit of that type, so comparing it with a logged id fails.
        return 0xFFFFFFFF;
    }
    void Interrupt(uint8_t attribute, uint16_t value, uint16_t index) {
        // Waiting until idle lets the status thread handle the interrupt and re-arm before the log
        // is read.
        device->Device().RaiseUac2Interrupt(0, attribute, value, index);
        ASSERT_TRUE(platform::WaitUntilIdle());
    }

    std::unique_ptr<Uac1HalFixture> device;
    ListenerLog log;
    PVOID registration = nullptr;
};

TEST_F(Uac2StatusThread, KeepsOneRequestOnEachPipe) {
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u);
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kBulkEndpoint), 1u);
}

TEST_F(Uac2StatusThread, ACurInterruptOfTheControlInterfaceRefreshesTheUnitItNames) {
    // Feature unit 2, volume (selector 2) of channel 1, interface 0.
    Interrupt(1, 0x0201, 0x0200);
    ASSERT_EQ(log.Units.size(), 1u);
    // Value 0x0201 is selector 2 of channel 1, and index 0x0200 is entity 2 of interface 0, so the
    // volume unit is refreshed.
    EXPECT_EQ(log.Units[0], UnitOfType(kUnitVolume));
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u) << "the request went out again";

    // Each of the next three interrupts must be ignored, leaving the log empty.
    log.Units.clear();
    Interrupt(2, 0x0201, 0x0200);  // a RANGE change
    Interrupt(1, 0x0201, 0x0205);  // another interface
    Interrupt(1, 0x0201, 0x0900);  // no such entity
    EXPECT_TRUE(log.Units.empty());
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u);
}

TEST_F(Uac2StatusThread, BulkDataIsDroppedAndAskedForAgainWithoutTouchingTheInterruptRequest) {
    // Three rounds show the bulk request is reposted every time, not just once.
    for (int round = 0; round < 3; ++round) {
        // Completes only the bulk transfer, with success. Its data is never reported to the
        // listener.
        const size_t completed = platform::usb::CompletePendingTransfers(
            device->PhysicalDevice(), STATUS_SUCCESS, USBD_STATUS_SUCCESS, [](PURB urb) {
                UCHAR address = 0;
                platform::usb::DecodePipeHandle(urb->UrbBulkOrInterruptTransfer.PipeHandle, nullptr, &address);
                return address == kBulkEndpoint;
            });
        ASSERT_EQ(completed, 1u) << "round " << round;
        ASSERT_TRUE(platform::WaitUntilIdle());
        EXPECT_EQ(PendingOn(device->PhysicalDevice(), kBulkEndpoint), 1u) << "round " << round;
        EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u) << "round " << round;
    }
    EXPECT_TRUE(log.Units.empty());
    // The interrupt request is still the live one: its event was not left signalled by the bulk rounds.
    Interrupt(1, 0x0201, 0x0200);
    EXPECT_EQ(log.Units, std::vector<ULONG>{UnitOfType(kUnitVolume)});
}

// Either request failing ends the thread; the other one, still held by the device, is taken
// back before the thread goes, so Stop neither hangs nor leaves a request below.
class Uac2StatusFailure : public Uac2StatusThread, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(Uac2StatusFailure, EndsTheThreadWithTheOtherRequestTakenBack) {
    const uint8_t failing = GetParam();
    // The endpoint that is not failed, whose request the HAL must take back.
    const uint8_t other = failing == kStatusEndpoint ? kBulkEndpoint : kStatusEndpoint;
    ASSERT_EQ(PendingOn(device->PhysicalDevice(), other), 1u);
    FailRequestOn(device->PhysicalDevice(), failing);
    ASSERT_TRUE(platform::WaitUntilIdle());
    // Zero pending means the other request was withdrawn too, so TearDown's Stop finds nothing
    // held below.
    EXPECT_EQ(platform::usb::PendingTransferCount(device->PhysicalDevice()), 0u);
    Interrupt(1, 0x0201, 0x0200);
    EXPECT_TRUE(log.Units.empty()) << "nobody reads the interrupt endpoint any more";
}

INSTANTIATE_TEST_SUITE_P(Requests, Uac2StatusFailure, ::testing::Values(kStatusEndpoint, kBulkEndpoint),
                         [](const ::testing::TestParamInfo<uint8_t>& info) {
                             return info.param == kStatusEndpoint ? "Interrupt" : "Bulk";
                         });

// The example headset with a mixer and an extension unit between its player and its volume,
// the mixer's crossings [0,0] and [1,1] programmable, the extension unit's enable too.
class Uac2DeviceChange : public Uac2StatusThread {
protected:
    std::vector<uint8_t> Configuration() const override {
        // Playback runs from terminal 1 through mixer 7 and extension unit 8 to feature unit 2 and
        // terminal 3. Capture runs from terminal 4 through feature unit 5 to terminal 6.
        return Uac2DescriptorBuilder()
            .ClockSource(10)
            .InputTerminal(1, 0x0101, 10, 2)
            .Mixer(7, {1}, {0x90})
            .Extension(8, {7}, 0x03)
            .FeatureUnit(2, 8, {kMuteVolume, kVolume, kVolume})
            .OutputTerminal(3, 0x0302, 2, 10)
            .InputTerminal(4, 0x0201, 10, 1)
            .FeatureUnit(5, 4, {kMuteVolume, 0})
            .OutputTerminal(6, 0x0101, 5, 10)
            .StatusEndpoint(kStatusEndpoint)
            .BulkEndpoint(kBulkEndpoint)
            .Streaming(1, 1, 2, {{4, 24}})
            .Streaming(2, 6, 1, {{2, 16}}, false)
            .Build();
    }
    // Unlike UnitOfType, this collects every id of the type, in HalUnits order.
    std::vector<ULONG> UnitsOfType(ULONG type) const {
        std::vector<ULONG> ids;
        for (const auto& [id, t] : device->HalUnits()) {
            if (t == type) {
                ids.push_back(id);
            }
        }
        return ids;
    }
    // Counts class-specific interface GET requests (bmRequestType 0xA1, request 0x01) for one
    // wIndex and wValue pair.
    size_t Reads(uint16_t index, uint16_t value) {
        return device->Device().CountRequests([=](const testbed::SetupPacket& s) {
            return s.requestType == 0xA1 && s.request == 0x01 && s.index == index && s.value == value;
        });
    }
};

TEST_F(Uac2DeviceChange, TheHalRefreshesTheUnitBehindEachControlTheDeviceChanged) {
    const std::vector<ULONG> mixes = UnitsOfType(kUnitStereoMix);
    const std::vector<ULONG> mutes = UnitsOfType(kUnitMute);
    // The changes below take mixes[0] as the mixer's node and mixes[1] as the extension unit's.
    ASSERT_EQ(mixes.size(), 2u) << "the mixer's and the extension unit's nodes";
    ASSERT_FALSE(mutes.empty());
    struct Change {
        const char* What;
        uint16_t Index;
        uint16_t Value;
        std::vector<uint8_t> Bytes;
        ULONG Heard;
        bool ReadBack;  // the refreshed unit asks the device for the new value
    };
    // Each Index names the entity in its high byte. Only the mute change expects the refreshed
    // unit to read the value back.
    const Change changes[] = {
        {"the mute button", 0x0200, 0x0100, {1}, mutes[0], true},
        {"mixer crossing [1,1]", 0x0700, 0x0103, {0x00, 0xF4}, mixes[0], false},
        {"the extension unit switched off", 0x0800, 0x0100, {0}, mixes[1], false},
    };
    for (const Change& change : changes) {
        log.Units.clear();
        // Taken before the change so only reads caused by this change are counted.
        const size_t before = Reads(change.Index, change.Value);
        ASSERT_TRUE(device->Device().ChangeUac2Control(change.Index, change.Value, change.Bytes)) << change.What;
        ASSERT_TRUE(platform::WaitUntilIdle());
        EXPECT_EQ(log.Units, std::vector<ULONG>{change.Heard}) << change.What;
        // Mute adds exactly one read, while the mixer and extension refreshes add none.
        EXPECT_EQ(Reads(change.Index, change.Value) - before, change.ReadBack ? 1u : 0u) << change.What;
        EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u) << change.What;
    }
    // The fake device refuses both changes, so neither sends an interrupt.
    EXPECT_FALSE(device->Device().ChangeUac2Control(0x0700, 0x0101, {0, 0})) << "a crossing it cannot program";
    EXPECT_FALSE(device->Device().ChangeUac2Control(0x0800, 0x0100, {0, 0})) << "a value of the wrong size";
}

}  // namespace
