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

// What runs beside a lock-order deadlock: a periodic DPC timer (what every running stream has)
// or a timer due much later must not hide it, since only a mutex's owner may release it.
struct Beside {
  const char* name;
  LONG periodMs;  // 0: a one-shot timer
  LONGLONG dueMs;  // 0: no timer at all
};

void PrintTo(const Beside& beside, std::ostream* out) { *out << beside.name; }

const Beside kBesideACycle[] = {
    {"Nothing", 0, 0},
    {"APeriodicDpcTimer", 10, 10},
    {"ATimerDueInAnHour", 0, 3600 * 1000},
};

void NoWork(PKDPC, PVOID, PVOID, PVOID) {}

class MutexOwnerCycle : public StuckWaits, public testing::WithParamInterface<Beside> {};

TEST_P(MutexOwnerCycle, IsReportedAtOnceWhateverRunsBeside) {
  platform::SetClockMode(platform::ClockMode::RealTime);
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, NoWork, nullptr);
  if (GetParam().dueMs) KeSetTimerEx(&timer, RelativeMs(GetParam().dueMs), GetParam().periodMs, &dpc);
  KMUTEX first;
  KMUTEX second;
  KEVENT otherHoldsSecond;
  KEVENT rescued;  // set once the rescuer freed the second mutex, which wakes the waits
  KeInitializeMutex(&first, 0);
  KeInitializeMutex(&second, 0);
  KeInitializeEvent(&otherHoldsSecond, NotificationEvent, FALSE);
  KeInitializeEvent(&rescued, NotificationEvent, FALSE);
  ASSERT_EQ(WaitWithoutLimit(&first), STATUS_SUCCESS);
  std::thread other([&] {
    WaitWithoutLimit(&second);
    KeSetEvent(&otherHoldsSecond, IO_NO_INCREMENT, FALSE);
    WaitWithoutLimit(&first);
    KeReleaseMutex(&first, FALSE);  // the second was taken from it by the rescue
  });
  WaitWithoutLimit(&otherHoldsSecond);
  const auto began = Clock::now();
  Clock::time_point reported{};
  std::thread rescuer = Rescuer([&] {
    reported = Clock::now();
    KeInitializeMutex(&second, 0);  // as if its owner had released it
    KeSetEvent(&rescued, IO_NO_INCREMENT, FALSE);
  });
  EXPECT_EQ(WaitWithoutLimit(&second), STATUS_SUCCESS);
  KeReleaseMutex(&second, FALSE);
  KeReleaseMutex(&first, FALSE);
  Join(other);
  Join(rescuer);
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();  // a period that fell due before the cancel still runs
  platform::SetClockMode(platform::ClockMode::Virtual);
  std::vector<std::string> stuck;  // the lock-order check reports the two orders besides
  for (const std::string& message : capture_.Messages())
    if (message.find(kReport) != std::string::npos) stuck.push_back(message);
  ASSERT_EQ(stuck.size(), 1u) << "one deadlock, one report: " << testing::PrintToString(capture_.Messages());
  EXPECT_NE(stuck[0].find("a cycle of threads each holding a mutex"), std::string::npos) << stuck[0];
  EXPECT_LT(reported - began, std::chrono::milliseconds(kReportDelayMs)) << "reported only after the delay";
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, MutexOwnerCycle, testing::ValuesIn(kBesideACycle),
                         [](const testing::TestParamInfo<Beside>& info) { return std::string(info.param.name); });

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
    {"AMutexWhoseOwnerIsInATimedWait",
     [](PKEVENT, PVOID* waitOn) -> std::function<void()> {
       static KMUTEX mutex;
       KeInitializeMutex(&mutex, 0);
       *waitOn = &mutex;
       std::atomic<bool> held{false};
       auto thread = std::make_shared<std::thread>([&held] {
         WaitWithoutLimit(&mutex);
         held = true;
         LARGE_INTEGER delay = RelativeMs(600);
         KeDelayExecutionThread(KernelMode, FALSE, &delay);
         KeReleaseMutex(&mutex, FALSE);
       });
       while (!held) std::this_thread::yield();
       return [thread] {
         platform::ScopedExternalWait joining;
         thread->join();
         KeReleaseMutex(&mutex, FALSE);  // the waiter took it
       };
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
