/*
 * Checks the adapter's USB selective suspend on the virtual headset by driving a simulated clock.
 * StartWithSuspend writes SelectiveSuspendEnabled into the hardware key between plugging and
 * starting, so the start reads it. Each test then advances time with AdvanceMs and calls
 * WaitUntilIdle before checking, so the checks see whatever the timer set off. The bus counters
 * and the pending flag tell whether an idle request went down to the device, and the HAL's power
 * events show the device entering D3 and coming back to D0.
 */
#include "SpineFixture.h"

namespace spine_test {
namespace {

struct SelectiveSuspend : SpineTest {
  // The value must be seeded after Plug, which creates the pdo, and before Start; a failed ASSERT
  // here only leaves this helper, so the test goes on.
  void StartWithSuspend(ULONG enabled) {
    Plug();
    SeedHardwareDword(pdo, u"SelectiveSuspendEnabled", enabled);
    ASSERT_EQ(Start(), STATUS_SUCCESS);
  }
  bool IdlePending() { return platform::usb::IdleRequestPending(pdo); }
  // Counts every idle request sent since plugging, including completed ones, so a second request
  // shows the timer ran again.
  ULONG IdleRequests() { return platform::usb::Counters(pdo).idleRequests; }
};

// With suspend off, 20 simulated seconds send no idle request, and waiting for readiness does not
// advance the clock at all.
TEST_F(SelectiveSuspend, OffMeansNoTimerAndAReadinessWaitThatReturnsAtOnce) {
  StartWithSuspend(0);
  platform::AdvanceMs(20000);
  EXPECT_EQ(IdleRequests(), 0u);
  const LONGLONG before = platform::Now();
  EXPECT_EQ(Adapter()->WaitDeviceReady(), STATUS_SUCCESS);
  EXPECT_EQ(platform::Now(), before);
}

// 4999 ms is one short of the idle period, so nothing is pending until the last millisecond.
TEST_F(SelectiveSuspend, IdleDeviceSendsTheIdleRequestAfterFiveSeconds) {
  StartWithSuspend(1);
  platform::AdvanceMs(4999);
  EXPECT_FALSE(IdlePending());
  platform::AdvanceMs(1);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_TRUE(IdlePending());
  EXPECT_EQ(IdleRequests(), 1u);
  platform::AdvanceMs(20000);
  EXPECT_EQ(IdleRequests(), 1u) << "the timer rests while the request is outstanding";
}

// 15 s of pending stream I/O sends nothing; once it is released, another full 5 s is needed before
// the request goes out.
TEST_F(SelectiveSuspend, PendingStreamIoKeepsTheDeviceAwakeWhileTheTimerGoesOn) {
  StartWithSuspend(1);
  Adapter()->AddPendingIo();
  platform::AdvanceMs(15000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_EQ(IdleRequests(), 0u);
  Adapter()->ReleasePendingIo();
  platform::AdvanceMs(5000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_EQ(IdleRequests(), 1u);
}

TEST_F(SelectiveSuspend, CallbackSuspendsAndARequestBringsTheDeviceBackToD0) {
  StartWithSuspend(1);
  platform::AdvanceMs(5000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  ASSERT_TRUE(IdlePending());
  Events().clear();
  // Completing the idle callback is what puts the HAL into D3, logged as "hal:power:D3".
  ASSERT_TRUE(platform::usb::InvokeIdleCallback(pdo));
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_TRUE(HasEvent("hal:power:D3"));
  // Any request first waits until the device is ready: the idle request is cancelled and D0 asked for.
  const ULONG value = 1;
  // Uses the feature switch control, whose HAL call logs "hal:feature:1" for this value.
  pnp->DeviceControl(pnp->FileFor(u"\\Topology"), 0x223C04, &value, sizeof(value), nullptr, 0);
  EXPECT_FALSE(IdlePending());
  EXPECT_GT(EventIndex("hal:power:D0"), EventIndex("hal:power:D3"));
  EXPECT_LT(EventIndex("hal:power:D0"), EventIndex("hal:feature:1")) << "served once back in D0";
  platform::AdvanceMs(5000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_EQ(IdleRequests(), 2u) << "the timer runs again after the idle request completed";
}

// Removal must cancel the pending request and stop the timer: the count stays at the one request
// sent before the removal.
TEST_F(SelectiveSuspend, RemovalWithAnOutstandingIdleRequestDrainsEverything) {
  StartWithSuspend(1);
  platform::AdvanceMs(5000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  ASSERT_TRUE(IdlePending());
  EXPECT_EQ(Remove(), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  platform::AdvanceMs(20000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_EQ(IdleRequests(), 1u) << "no timer survives the removal";
}

TEST_F(SelectiveSuspend, SurpriseRemovalCancelsTheIdleRequestAndStopsTheTimer) {
  StartWithSuspend(1);
  platform::AdvanceMs(5000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  ASSERT_TRUE(IdlePending());
  // The model is unplugged before the surprise removal is announced, matching the order of a real
  // unplug.
  model->Unplug();
  EXPECT_EQ(pnp->SurpriseRemoveDevice(), STATUS_SUCCESS);
  EXPECT_FALSE(IdlePending());
  platform::AdvanceMs(20000);
  ASSERT_TRUE(platform::WaitUntilIdle());
  EXPECT_EQ(IdleRequests(), 1u);
}

}  // namespace
}  // namespace spine_test
