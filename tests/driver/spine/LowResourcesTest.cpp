#include "SpineFixture.h"

namespace spine_test {
namespace {

using LowResources = SpineTest;

// Fails the nth fallible call made from AddDevice on; returns whether the injected failure was
// reached at all. Some failures are tolerated by design (device names, interface enabling);
// every one must leave nothing behind once the device is removed and the driver unloaded.
bool RunWithFailure(testbed::PnpManager& pnp, PDEVICE_OBJECT pdo, uint64_t nth) {
  if (!NT_SUCCESS(pnp.LoadDriver())) return false;
  const uint64_t before = platform::CallCount(platform::Fault::Any);
  platform::FailCall(platform::Fault::Any, nth);
  NTSTATUS status = pnp.AddDevice(pdo);
  if (NT_SUCCESS(status)) status = pnp.StartDevice();
  const bool reached = platform::CallCount(platform::Fault::Any) - before >= nth;
  platform::ClearFaults();
  if (!reached) {
    EXPECT_EQ(status, STATUS_SUCCESS) << "the start without an injected failure";
  }
  if (pnp.FunctionalDevice() != nullptr) {
    EXPECT_EQ(pnp.RemoveDevice(), STATUS_SUCCESS) << "call " << nth;
  }
  pnp.UnloadDriver();
  return reached;
}

TEST_F(LowResources, EveryFailedCallOfAddAndStartFailsCleanly) {
  HalConfig().engines = {{.type = 0, .terminalTypeIndex = 2, .asio = true, .formats = {FakePcm(2, 16)}},
                         {.type = 1, .terminalTypeIndex = 7}};
  constexpr uint64_t kMaxCalls = 400;  // a bound, far above what a start makes
  uint64_t nth = 1;
  for (; nth <= kMaxCalls; ++nth) {
    Plug();
    const bool reached = RunWithFailure(*pnp, pdo, nth);
    pnp.reset();
    platform::usb::Remove(pdo);
    pdo = nullptr;
    const auto leftovers = platform::OutstandingPool();
    EXPECT_TRUE(leftovers.empty()) << "call " << nth << " left " << leftovers.size() << " tags in pool, first "
                                   << (leftovers.empty() ? "" : platform::TagText(leftovers[0].tag));
    if (!reached) break;
  }
  EXPECT_LT(nth, kMaxCalls) << "the sweep ran out of bound before a clean start";
  EXPECT_GT(nth, 10u) << "add and start make more fallible calls than that";
}

}  // namespace
}  // namespace spine_test
