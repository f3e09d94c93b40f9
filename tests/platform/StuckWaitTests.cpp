// The verifier reports a wait without a time limit that nothing can end, however short, and
// never one that merely lasts, however long. The report delay is cut to a fraction of a second
// so that each case takes well under a second of real time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include <testing/io.h>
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
  std::thread Rescuer(std::function<void()> rescue, std::string report = kReport) {
    return std::thread([this, rescue, report] {
      platform::DetachThreadFromClock();
      const auto until = Clock::now() + 5s;
      while (!capture_.Contains(report) && Clock::now() < until) std::this_thread::sleep_for(1ms);
      rescue();
    });
  }

  // The messages that contain the text.
  std::vector<std::string> Reports(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& message : capture_.Messages())
      if (message.find(text) != std::string::npos) found.push_back(message);
    return found;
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
  LONG periodMs;   // 0: a one-shot timer
  LONGLONG dueMs;  // 0: no timer at all
};

void PrintTo(const Beside& beside, std::ostream* out) { *out << beside.name; }

const Beside kBesideACycle[] = {
    {"Nothing", 0, 0},
    {"APeriodicDpcTimer", 10, 10},
    {"ATimerDueInAnHour", 0, 3600 * 1000},
};

void NoWork(PKDPC, PVOID, PVOID, PVOID) {}

// The row's timer on the real clock, cancelled at the end with every period it let fall due.
class TimerBeside {
 public:
  explicit TimerBeside(const Beside& beside) {
    platform::SetClockMode(platform::ClockMode::RealTime);
    KeInitializeTimerEx(&timer_, NotificationTimer);
    KeInitializeDpc(&dpc_, NoWork, nullptr);
    if (beside.dueMs) KeSetTimerEx(&timer_, RelativeMs(beside.dueMs), beside.periodMs, &dpc_);
  }
  ~TimerBeside() {
    KeCancelTimer(&timer_);
    KeFlushQueuedDpcs();  // a period that fell due before the cancel still runs
    platform::SetClockMode(platform::ClockMode::Virtual);
  }
  TimerBeside(const TimerBeside&) = delete;
  TimerBeside& operator=(const TimerBeside&) = delete;

 private:
  KTIMER timer_;
  KDPC dpc_;
};

class MutexOwnerCycle : public StuckWaits, public testing::WithParamInterface<Beside> {};

TEST_P(MutexOwnerCycle, IsReportedAtOnceWhateverRunsBeside) {
  std::optional<TimerBeside> timer(std::in_place, GetParam());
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
  timer.reset();
  const std::vector<std::string> stuck = Reports(kReport);  // the lock-order check reports the two orders besides
  ASSERT_EQ(stuck.size(), 1u) << "one deadlock, one report: " << testing::PrintToString(capture_.Messages());
  EXPECT_NE(stuck[0].find("a cycle of threads each holding a mutex"), std::string::npos) << stuck[0];
  EXPECT_LT(reported - began, std::chrono::milliseconds(kReportDelayMs)) << "reported only after the delay";
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, MutexOwnerCycle, testing::ValuesIn(kBesideACycle),
                         [](const testing::TestParamInfo<Beside>& info) { return std::string(info.param.name); });

std::string Named(const char* kind, const void* object) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s %p", kind, object);
  return text;
}

// T1 holds a mutex and spins on a spin lock; T2 holds the spin lock and polls the mutex with a
// zero timeout. Neither waits, so no wait is stuck, and both run for ever: a spin lock is held
// for microseconds, so one held all along for the report delay is reported, with its holder.
class SpinLockAndMutexLivelock : public StuckWaits, public testing::WithParamInterface<Beside> {};

TEST_P(SpinLockAndMutexLivelock, IsReportedWithTheHolderAfterTheDelayWhateverRunsBeside) {
  constexpr const char* kSpun = "spun on for over";
  std::optional<TimerBeside> timer(std::in_place, GetParam());
  KMUTEX mutex;
  KSPIN_LOCK lock;
  KEVENT otherHoldsTheLock;
  KeInitializeMutex(&mutex, 0);
  KeInitializeSpinLock(&lock);
  KeInitializeEvent(&otherHoldsTheLock, NotificationEvent, FALSE);
  std::atomic<bool> rescued{false};
  ASSERT_EQ(WaitWithoutLimit(&mutex), STATUS_SUCCESS);
  std::thread other([&] {
    KIRQL irql;
    KeAcquireSpinLock(&lock, &irql);
    KeSetEvent(&otherHoldsTheLock, IO_NO_INCREMENT, FALSE);
    LARGE_INTEGER now{};
    while (!rescued && KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &now) == STATUS_TIMEOUT)
      std::this_thread::yield();
    KeReleaseSpinLock(&lock, irql);
  });
  WaitWithoutLimit(&otherHoldsTheLock);
  const auto began = Clock::now();
  Clock::time_point reported{};
  std::thread rescuer = Rescuer(
      [&] {
        reported = Clock::now();
        rescued = true;
      },
      kSpun);
  KIRQL irql;
  KeAcquireSpinLock(&lock, &irql);
  KeReleaseSpinLock(&lock, irql);
  KeReleaseMutex(&mutex, FALSE);
  Join(other);
  Join(rescuer);
  timer.reset();
  const std::vector<std::string> spun = Reports(kSpun);
  ASSERT_EQ(spun.size(), 1u) << "one livelock, one report: " << testing::PrintToString(capture_.Messages());
  EXPECT_NE(spun[0].find(Named("spin lock", &lock) + " spun on"), std::string::npos) << spun[0];
  EXPECT_NE(spun[0].find("held all along by thread "), std::string::npos) << spun[0];
  EXPECT_NE(spun[0].find("this thread holds " + Named("mutex", &mutex)), std::string::npos) << spun[0];
  EXPECT_GE(reported - began, std::chrono::milliseconds(kReportDelayMs)) << "reported before the delay";
  EXPECT_LT(reported - began, std::chrono::milliseconds(kReportDelayMs) + 2s) << "reported long after the delay";
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, SpinLockAndMutexLivelock, testing::ValuesIn(kBesideACycle),
                         [](const testing::TestParamInfo<Beside>& info) { return std::string(info.param.name); });

// Where a mutex can be left held: each takes it there and returns once that has ended.
struct LeftHeld {
  const char* name;
  const char* report;
  void (*leave)(PKMUTEX mutex);
};

void PrintTo(const LeftHeld& left, std::ostream* out) { *out << left.name; }

void TakeWithoutLimit(PVOID mutex) { WaitWithoutLimit(mutex); }

void TakeWithZeroTimeout(PKDPC, PVOID mutex, PVOID, PVOID) {
  LARGE_INTEGER now{};
  KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, &now);
}

void TakeInWorkRoutine(PDEVICE_OBJECT, PVOID mutex) { WaitWithoutLimit(mutex); }

const LeftHeld kLeftHeld[] = {
    {"AThreadThatEnds", "a thread ended holding",
     [](PKMUTEX mutex) {
       std::thread owner(TakeWithoutLimit, mutex);
       platform::ScopedExternalWait joining;
       owner.join();
     }},
    {"ASystemThreadThatEnds", "a system thread ended holding",
     [](PKMUTEX mutex) {
       HANDLE handle;
       ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, TakeWithoutLimit, mutex),
                 STATUS_SUCCESS);
       PVOID thread;
       ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
                 STATUS_SUCCESS);
       ZwClose(handle);
       WaitWithoutLimit(thread);
       ObDereferenceObject(thread);
     }},
    {"AWorkRoutine", "a work routine returned holding",
     [](PKMUTEX mutex) {
       PDRIVER_OBJECT driver = platform::CreateDriverObject(u"left");
       PDEVICE_OBJECT device;
       ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
       PIO_WORKITEM item = IoAllocateWorkItem(device);
       IoQueueWorkItem(item, TakeInWorkRoutine, DelayedWorkQueue, mutex);
       platform::WaitUntilIdle();
       IoFreeWorkItem(item);
       IoDeleteDevice(device);
       platform::DeleteDriverObject(driver);
     }},
    {"ADpcRoutine", "a DPC routine returned holding",
     [](PKMUTEX mutex) {
       KDPC dpc;
       KeInitializeDpc(&dpc, TakeWithZeroTimeout, mutex);
       KeInsertQueueDpc(&dpc, nullptr, nullptr);
       KeFlushQueuedDpcs();
     }},
};

// On the real kernel leaving a mutex held where it must be released is a bug check, and only
// its owner could release it: reported as the owner ends or returns, whatever runs beside.
class MutexLeftHeld : public StuckWaits, public testing::WithParamInterface<std::tuple<LeftHeld, Beside>> {};

TEST_P(MutexLeftHeld, IsReportedAtOnceWhateverRunsBeside) {
  const LeftHeld& left = std::get<0>(GetParam());
  TimerBeside timer(std::get<1>(GetParam()));
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  left.leave(&mutex);
  const std::vector<std::string> reports = Reports(left.report);
  ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(capture_.Messages());
  EXPECT_NE(reports[0].find(std::string(left.report) + " " + Named("mutex", &mutex)), std::string::npos) << reports[0];
  KeInitializeMutex(&mutex, 0);  // as if its owner had released it
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, MutexLeftHeld,
                         testing::Combine(testing::ValuesIn(kLeftHeld), testing::ValuesIn(kBesideACycle)),
                         [](const testing::TestParamInfo<std::tuple<LeftHeld, Beside>>& info) {
                           return std::string(std::get<0>(info.param).name) + "Beside" + std::get<1>(info.param).name;
                         });

// A thread started after the owner ended may be given its state record's address: it is still
// not the owner, so it neither takes the mutex nor releases it.
TEST_F(StuckWaits, AThreadAtAnEndedOwnersAddressIsNotItsOwner) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  PKTHREAD ownerAddress = nullptr;
  std::thread owner([&] {
    WaitWithoutLimit(&mutex);
    ownerAddress = KeGetCurrentThread();
  });
  Join(owner);
  bool reused = false;
  NTSTATUS taken = STATUS_PENDING;
  for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
    std::thread next([&] {
      if (KeGetCurrentThread() != ownerAddress) return;
      reused = true;
      LARGE_INTEGER now{};
      taken = KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &now);
      KeReleaseMutex(&mutex, FALSE);
    });
    Join(next);
  }
  if (!reused) GTEST_SKIP() << "no later thread was given the ended owner's address";
  EXPECT_EQ(taken, STATUS_TIMEOUT);
  EXPECT_TRUE(capture_.Contains("by a thread that does not own it")) << testing::PrintToString(capture_.Messages());
  KeInitializeMutex(&mutex, 0);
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
    {"ASpinLockHeldBrieflyButContendedALot",
     [](PKEVENT event, PVOID*) -> std::function<void()> {
       static KSPIN_LOCK lock;
       KeInitializeSpinLock(&lock);
       auto contend = [] {
         const auto until = Clock::now() + kLongerThanTheDelay;
         while (Clock::now() < until) {
           KIRQL irql;
           KeAcquireSpinLock(&lock, &irql);
           KeReleaseSpinLock(&lock, irql);
         }
       };
       auto threads = std::make_shared<std::vector<std::thread>>();
       for (int i = 0; i < 2; ++i) threads->emplace_back(contend);
       auto last = OnAThread(event, contend);
       return [threads, last] {
         last();
         platform::ScopedExternalWait joining;
         for (std::thread& thread : *threads) thread.join();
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
