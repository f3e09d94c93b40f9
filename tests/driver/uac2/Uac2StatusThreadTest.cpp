// The UAC2 HAL's status thread: it keeps one request on the interrupt pipe and one on the bulk
// pipe, turns CUR interrupts of the Audio Control interface into unit refreshes, and stops
// whichever requests are still outstanding.
#include <gtest/gtest.h>
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "HalUAC20.h"
#include "Uac2DescriptorBuilder.h"
#include "Uac2TestSupport.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac2test;
using uac1test::TestDeviceOptions;
using uac1test::Uac1HalFixture;

constexpr uint8_t kStatusEndpoint = 0x87;
constexpr uint8_t kBulkEndpoint = 0x86;

size_t PendingOn(PDEVICE_OBJECT pdo, uint8_t endpoint) {
    size_t pending = 0;
    platform::usb::CompletePendingTransfers(pdo, STATUS_SUCCESS, USBD_STATUS_SUCCESS, [&](PURB urb) {
        UCHAR address = 0;
        if (urb->UrbHeader.Function == URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER &&
            platform::usb::DecodePipeHandle(urb->UrbBulkOrInterruptTransfer.PipeHandle, nullptr, &address) &&
            address == endpoint) {
            ++pending;
        }
        return false;
    });
    return pending;
}

// Stop must come back while the requests it ends are held below; a hang fails the test.
void StopWithDeadline(Uac1HalFixture& device) {
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        device.Hal()->Stop();
        done = true;
    });
    {
        platform::ScopedExternalWait outside;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    if (!done) {
        ADD_FAILURE() << "Stop did not return";
        platform::usb::CompletePendingTransfers(device.PhysicalDevice(), STATUS_CANCELLED, USBD_STATUS_CANCELED);
    }
    platform::ScopedExternalWait outside;
    stopper.join();
}

class Uac2StatusThread : public ::testing::Test {
protected:
    void SetUp() override {
        device = std::make_unique<Uac1HalFixture>(HeadsetBuilder().StatusEndpoint(kStatusEndpoint).BulkEndpoint(kBulkEndpoint).Build(),
                                                  Uac2Options());
        ASSERT_EQ(device->Start(), STATUS_SUCCESS);
        ASSERT_EQ(device->Hal()->RegisterHalCallback(ListenerLog::Heard, &log, &registration), STATUS_SUCCESS);
        ASSERT_EQ(device->Hal()->Start(), STATUS_SUCCESS);
        ASSERT_TRUE(platform::WaitUntilIdle());
    }
    void TearDown() override {
        if (device != nullptr) {
            StopWithDeadline(*device);
            EXPECT_EQ(platform::usb::PendingTransferCount(device->PhysicalDevice()), 0u);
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
        return 0xFFFFFFFF;
    }
    void Interrupt(uint8_t attribute, uint16_t value, uint16_t index) {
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
    EXPECT_EQ(log.Units[0], UnitOfType(kUnitVolume));
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u) << "the request went out again";

    log.Units.clear();
    Interrupt(2, 0x0201, 0x0200);  // a RANGE change
    Interrupt(1, 0x0201, 0x0205);  // another interface
    Interrupt(1, 0x0201, 0x0900);  // no such entity
    EXPECT_TRUE(log.Units.empty());
    EXPECT_EQ(PendingOn(device->PhysicalDevice(), kStatusEndpoint), 1u);
}

TEST_F(Uac2StatusThread, AFailedInterruptRequestEndsTheThreadWithTheBulkRequestTakenBack) {
    platform::usb::CompletePendingTransfers(device->PhysicalDevice(), STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID,
                                            [](PURB urb) {
                                                UCHAR address = 0;
                                                platform::usb::DecodePipeHandle(
                                                    urb->UrbBulkOrInterruptTransfer.PipeHandle, nullptr, &address);
                                                return address == kStatusEndpoint;
                                            });
    ASSERT_TRUE(platform::WaitUntilIdle());
    EXPECT_EQ(platform::usb::PendingTransferCount(device->PhysicalDevice()), 0u);
}

}  // namespace
