// A start that fails takes back what it registered before it returns, whichever fallible call
// failed: PortCls keeps no subdevice, connection or power interface of a HAL that never started,
// no private interface stays enabled, and a second start without a removal registers it all.
#include <gtest/gtest.h>

#include <testing/io.h>
#include <testing/platform.h>
#include <testing/portcls.h>

#include "E2eHeadset.h"
#include "uac1/UacDescriptorBuilder.h"

namespace {

using e2e::StartedHeadset;

// A headphones path and its streaming interface, no status endpoint: what a start registers
// (topology, one wave subdevice with its connection, power management) with the fewest calls.
std::vector<uint8_t> HeadphonesOnly()
{
    using namespace uac1test;
    return UacDescriptorBuilder()
        .AcInterface(0)
        .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {Mute}).OutputTerminal(3, 0x0302, 2)
        .AsInterface(1, 0)
        .AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000}).IsoEndpoint(0x01, 196)
        .Build();
}

TEST(E2eFailedStart, EachFailedCallOfAStartLeavesNothingRegisteredAndTheNextStartSucceeds)
{
    constexpr uint64_t kMaxCalls = 5000;  // a bound, far above what a start makes
    uint64_t failedStarts = 0;
    uint64_t nth = 1;
    for (; nth <= kMaxCalls; ++nth) {
        StartedHeadset headset(HeadphonesOnly());
        testbed::PnpManager& pnp = headset.Pnp();
        ASSERT_EQ(pnp.LoadDriver(), STATUS_SUCCESS);
        ASSERT_EQ(pnp.AddDevice(headset.Pdo()), STATUS_SUCCESS);
        const uint64_t before = platform::CallCount(platform::Fault::Any);
        platform::FailCall(platform::Fault::Any, nth);
        const NTSTATUS status = pnp.StartDevice();
        const bool reached = platform::CallCount(platform::Fault::Any) - before >= nth;
        platform::ClearFaults();
        if (!reached) {
            EXPECT_EQ(status, STATUS_SUCCESS) << "the start without an injected failure";
            break;
        }
        if (NT_SUCCESS(status)) continue;  // a failure the start goes on after
        ++failedStarts;
        const PDEVICE_OBJECT fdo = pnp.FunctionalDevice();
        EXPECT_TRUE(platform::Subdevices(fdo).empty()) << "call " << nth << " failed the start";
        EXPECT_TRUE(platform::PhysicalConnections(fdo).empty()) << "call " << nth;
        EXPECT_FALSE(platform::HasAdapterPowerManagement(fdo)) << "call " << nth;
        for (const auto& interface : platform::DeviceInterfaces()) {
            EXPECT_FALSE(interface.enabled) << "call " << nth;
        }
        EXPECT_EQ(headset.StartAgain(), STATUS_SUCCESS) << "call " << nth;
        if (HasFailure()) break;
    }
    EXPECT_LT(nth, kMaxCalls) << "the sweep ran out of bound before a clean start";
    EXPECT_GT(failedStarts, 0u);
}

} // namespace
