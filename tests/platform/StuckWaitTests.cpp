// The verifier reports a wait without a time limit that nothing can end, however short, and
// never one that merely lasts, however long. The report delay is cut to a fraction of a second
// so that each case takes well under a second of real time.
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include <testing/platform.h>
#include <wdm.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReportDelayMs = 150;
constexpr auto kLongerThanTheDelay = 600ms;
constexpr const char* kReport = "that nothing can end";

LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

NTSTATUS WaitWithoutLimit(PVOID object) { return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr); }

class StuckWaits : public testing::Test {
 protected:
  void SetUp() override { platform::SetStuckWaitReportMs(kReportDelayMs); }

  // A thread outside the layer's view (detached from the clock, so it ends no wait in the
  // verifier's eyes) that runs the rescue once the report is in, or after a deadline without
  // it, so that the test itself never hangs.
  std::thread Rescuer(std::function<void()> rescue) {
    return std::thread([this, rescue] {
      platform::DetachThreadFromClock();
      const auto until = Clock::now() + 5s;
      while (!capture_.Contains(kReport) && Clock::now() < until) std::this_thread::sleep_for(5ms);
      rescue();
    });
  }

  static void Join(std::thread& thread) {
    platform::ScopedExternalWait joining;
    thread.join();
  }

  platform::ScopedViolationCapture capture_;
};

TEST_F(StuckWaits, ALoneWaitOnAnEventNobodySetsIsReportedAsADeadlock) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  std::thread rescuer = Rescuer([&] { KeSetEvent(&never, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(WaitWithoutLimit(&never), STATUS_SUCCESS);
  Join(rescuer);
  EXPECT_TRUE(capture_.Contains("a deadlock")) << testing::PrintToString(capture_.Messages());
}

// Each of two threads waits for the event the other sets after its own wait: the report names
// both waits.
TEST_F(StuckWaits, TwoThreadsWaitingForEachOtherAreReportedWithBothWaits) {
  KEVENT first;
  KEVENT second;
  KeInitializeEvent(&first, NotificationEvent, FALSE);
  KeInitializeEvent(&second, NotificationEvent, FALSE);
  std::thread other([&] {
    WaitWithoutLimit(&first);
    KeSetEvent(&second, IO_NO_INCREMENT, FALSE);
  });
  std::thread rescuer = Rescuer([&] { KeSetEvent(&first, IO_NO_INCREMENT, FALSE); });
  EXPECT_EQ(WaitWithoutLimit(&second), STATUS_SUCCESS);
  Join(other);
  Join(rescuer);
  const std::vector<std::string> messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u) << "one deadlock, one report: " << testing::PrintToString(messages);
  EXPECT_NE(messages[0].find("a deadlock"), std::string::npos) << messages[0];
  size_t waits = 0;
  for (size_t at = messages[0].find("without a time limit"); at != std::string::npos;
       at = messages[0].find("without a time limit", at + 1))
    ++waits;
  EXPECT_EQ(waits, 2u) << messages[0];
}

// Only its owner may release a mutex: once that thread has ended, a wait for the mutex is
// reported even while other threads run.
TEST_F(StuckWaits, AWaitOnAMutexWhoseOwnerEndedIsReportedWhileOthersRun) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  std::thread owner([&] { WaitWithoutLimit(&mutex); });
  Join(owner);
  std::atomic<bool> stop{false};
  std::thread busy([&] {
    KeGetCurrentIrql();  // known to the layer, and running
    while (!stop) std::this_thread::sleep_for(1ms);
  });
  KEVENT released;  // set once the rescuer made the mutex free, which wakes the wait
  KeInitializeEvent(&released, NotificationEvent, FALSE);
  std::thread rescuer = Rescuer([&] {
    KeInitializeMutex(&mutex, 0);  // as if its owner had released it
    KeSetEvent(&released, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(WaitWithoutLimit(&mutex), STATUS_SUCCESS);
  KeReleaseMutex(&mutex, FALSE);
  stop = true;
  Join(busy);
  Join(rescuer);
  EXPECT_TRUE(capture_.Contains("the owner of its mutex has ended")) << testing::PrintToString(capture_.Messages());
}

// Waits that last several report delays in real time, each ended by something that was going
// on all along.
struct LongWait {
  const char* name;
  // Starts what ends the wait on the event (or returns the object to wait on instead); joined
  // by the returned function.
  std::function<std::function<void()>(PKEVENT event, PVOID* waitOn)> start;
};

void PrintTo(const LongWait& wait, std::ostream* out) { *out << wait.name; }

std::function<void()> OnAThread(PKEVENT event, const std::function<void()>& before) {
  std::atomic<bool> known{false};
  auto thread = std::make_shared<std::thread>([event, before, &known] {
    KeGetCurrentIrql();  // from here on the layer knows the thread
    known = true;
    before();
    KeSetEvent(event, IO_NO_INCREMENT, FALSE);
  });
  while (!known) std::this_thread::yield();
  return [thread] {
    platform::ScopedExternalWait joining;
    thread->join();
  };
}

const LongWait kLongWaits[] = {
    {"ATimerDueLater",
     [](PKEVENT, PVOID* waitOn) -> std::function<void()> {
       static KTIMER timer;
       KeInitializeTimerEx(&timer, NotificationTimer);
       KeSetTimerEx(&timer, RelativeMs(600), 0, nullptr);
       *waitOn = &timer;
       return [] {};
     }},
    {"AThreadBusyOutsideTheLayer",
     [](PKEVENT event, PVOID*) { return OnAThread(event, [] { std::this_thread::sleep_for(kLongerThanTheDelay); }); }},
    {"AThreadInATimedWait",
     [](PKEVENT event, PVOID*) {
       return OnAThread(event, [] {
         LARGE_INTEGER delay = RelativeMs(600);
         KeDelayExecutionThread(KernelMode, FALSE, &delay);
       });
     }},
    {"AThreadWaitingOutsideTheLayer",
     [](PKEVENT event, PVOID*) {
       return OnAThread(event, [] {
         platform::ScopedExternalWait outside;
         std::this_thread::sleep_for(kLongerThanTheDelay);
       });
     }},
};

class LongLegitimateWait : public testing::TestWithParam<LongWait> {};

TEST_P(LongLegitimateWait, IsNotReported) {
  platform::SetStuckWaitReportMs(kReportDelayMs);
  platform::SetClockMode(platform::ClockMode::RealTime);
  platform::ScopedViolationCapture capture;
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, FALSE);
  PVOID waitOn = &event;
  const std::function<void()> join = GetParam().start(&event, &waitOn);
  const auto began = Clock::now();
  EXPECT_EQ(WaitWithoutLimit(waitOn), STATUS_SUCCESS);
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(3 * kReportDelayMs)) << "the wait was not a long one";
  join();
  platform::SetClockMode(platform::ClockMode::Virtual);
  EXPECT_TRUE(capture.Messages().empty()) << testing::PrintToString(capture.Messages());
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, LongLegitimateWait, testing::ValuesIn(kLongWaits),
                         [](const testing::TestParamInfo<LongWait>& info) { return std::string(info.param.name); });

}  // namespace
