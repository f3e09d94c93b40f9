// A USB stream whose Init fails part way: the destructor must neither wait for a control thread
// that was never created nor dereference the callback object a second time, and nothing stays
// in pool.
#include <gtest/gtest.h>

#include "UsbStreamTestSupport.h"

namespace {

using namespace coretest;

uint64_t OutstandingBlocks() {
  uint64_t blocks = 0;
  for (const auto& usage : platform::OutstandingPool()) blocks += usage.count;
  return blocks;
}

struct InitFault {
  const char* what;
  platform::Fault kind;
};

TEST(UsbStreamInitFailure, DestroysWhatInitLeftWithoutWaitingOrDereferencingTwice) {
  const InitFault faults[] = {
      {"callback object", platform::Fault::CallbackObject},
      {"control thread", platform::Fault::Thread},
  };
  PendingIrpQueue lower;
  auto hal = Make<FakeUsbHal>(&lower);
  for (const InitFault& fault : faults) {
    SCOPED_TRACE(fault.what);
    const uint64_t before = OutstandingBlocks();
    {
      auto stream = Make<TestRenderStream>();
      platform::FailCall(fault.kind, 1);
      const NTSTATUS status = stream->Init(0, static_cast<AudioHalInterface*>(hal.get()), 0);
      platform::ClearFaults();
      EXPECT_FALSE(NT_SUCCESS(status));
    }
    EXPECT_EQ(OutstandingBlocks(), before);
  }
  // The failures above leave nothing that stops a later stream from starting its thread.
  auto stream = Make<TestRenderStream>();
  EXPECT_EQ(stream->Init(0, static_cast<AudioHalInterface*>(hal.get()), 0), STATUS_SUCCESS);
}

}  // namespace
