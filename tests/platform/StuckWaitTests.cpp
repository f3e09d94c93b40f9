// The verifier reports a wait without a time limit that nothing can end, however short, and
// never one that merely lasts, however long. The report delay is cut to a fraction of a second
// so that each case takes well under a second of real time.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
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

// The row's timer on the given clock, cancelled at the end with every period it let fall due.
class TimerBeside {
 public:
  explicit TimerBeside(const Beside& beside, platform::ClockMode mode = platform::ClockMode::RealTime) {
    platform::SetClockMode(mode);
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

// Two threads, each holding a lock the other wants, on the virtual clock that only the test
// moves, a millisecond at a time. Each wants the other's lock in its own way; whatever the way,
// a holding waited for this long while its holder waits in turn is a deadlock.
enum class Holds { Mutex, SpinLock };
enum class By { Spinning, TryingTheSpinLock, PollingAtZero, PollingAt1Ms, WaitingWithoutLimit, WaitingAnHour };

struct Member {
  Holds holds;
  By by;
};

struct Deadlock {
  const char* name;
  Member first;
  Member second;
};

void PrintTo(const Deadlock& deadlock, std::ostream* out) { *out << deadlock.name; }

const Deadlock kDeadlocks[] = {
    {"ATryAcquireSpinAgainstAZeroPoll", {Holds::Mutex, By::TryingTheSpinLock}, {Holds::SpinLock, By::PollingAtZero}},
    {"TryAcquiresOfEachOthersSpinLock",
     {Holds::SpinLock, By::TryingTheSpinLock},
     {Holds::SpinLock, By::TryingTheSpinLock}},
    {"ASpinAgainstAZeroPoll", {Holds::Mutex, By::Spinning}, {Holds::SpinLock, By::PollingAtZero}},
    {"MutexPollsAtZero", {Holds::Mutex, By::PollingAtZero}, {Holds::Mutex, By::PollingAtZero}},
    {"MutexPollsAt1Ms", {Holds::Mutex, By::PollingAt1Ms}, {Holds::Mutex, By::PollingAt1Ms}},
    {"AnUntimedWaitAgainstA1MsPoll", {Holds::Mutex, By::WaitingWithoutLimit}, {Holds::Mutex, By::PollingAt1Ms}},
    {"MutexWaitsOfAnHour", {Holds::Mutex, By::WaitingAnHour}, {Holds::Mutex, By::WaitingAnHour}},
};

constexpr LONGLONG kAnHourMs = 3600 * 1000;

// Each lock of the test, taken and released, and awaited in each way a row asks for.
struct Lock {
  Holds kind;
  KMUTEX mutex;
  KSPIN_LOCK spin;

  explicit Lock(Holds holds) : kind(holds) {
    KeInitializeMutex(&mutex, 0);
    KeInitializeSpinLock(&spin);
  }
  const void* Object() const { return kind == Holds::Mutex ? static_cast<const void*>(&mutex) : &spin; }
  std::string Name() const { return Named(kind == Holds::Mutex ? "mutex" : "spin lock", Object()); }

  KIRQL Take() {
    KIRQL irql = KeGetCurrentIrql();
    if (kind == Holds::Mutex)
      EXPECT_EQ(WaitWithoutLimit(&mutex), STATUS_SUCCESS);
    else
      KeAcquireSpinLock(&spin, &irql);
    return irql;
  }
  void Release() {
    if (kind == Holds::Mutex)
      KeReleaseMutex(&mutex, FALSE);
    else
      KeReleaseSpinLockFromDpcLevel(&spin);
  }

  // One attempt (for a spin, the whole of it): true once the lock is taken; failed counts the
  // attempts that failed.
  bool Attempt(By by, std::atomic<int>& failed) {
    const bool took = TakeBy(by, failed);
    if (!took) ++failed;
    return took;
  }

 private:
  bool TakeBy(By by, std::atomic<int>& failed) {
    LARGE_INTEGER zero{};
    LARGE_INTEGER oneMs = RelativeMs(1);
    LARGE_INTEGER anHour = RelativeMs(kAnHourMs);
    switch (by) {
      case By::Spinning:
        // Tries first, so that the test knows it has begun to want the lock.
        if (!KeTryToAcquireSpinLockAtDpcLevel(&spin)) {
          ++failed;
          KeAcquireSpinLockAtDpcLevel(&spin);
        }
        return true;
      case By::TryingTheSpinLock:
        return KeTryToAcquireSpinLockAtDpcLevel(&spin);
      case By::PollingAtZero:
        return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
      case By::PollingAt1Ms:
        return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &oneMs) == STATUS_SUCCESS;
      case By::WaitingWithoutLimit:
        return WaitWithoutLimit(&mutex) == STATUS_SUCCESS;
      case By::WaitingAnHour:
        return KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &anHour) == STATUS_SUCCESS;
    }
    return false;
  }
};

bool Blocks(By by) { return by == By::WaitingWithoutLimit || by == By::WaitingAnHour || by == By::PollingAt1Ms; }

// A condition the test waits for; the limit only keeps a broken layer from hanging it.
template <typename Ready>
bool Await(Ready ready) {
  const auto until = Clock::now() + 20s;
  while (!ready()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

bool Waits(const Lock& lock) {
  for (const std::string& wait : platform::DescribeWaits())
    if (wait.find(lock.Name()) != std::string::npos) return true;
  return false;
}

// One member's life: takes its lock, wants the other's until it takes it or is told to stop,
// then lets go of both.
class MemberThread {
 public:
  MemberThread(const Member& member, Lock& mine, Lock& theirs, std::atomic<int>& holding,
               const std::atomic<bool>& stop)
      : member_(member), theirs_(theirs), thread_([this, &mine, &holding, &stop] {
          KIRQL irql = mine.Take();
          const bool raise = mine.kind == Holds::Mutex && theirs_.kind == Holds::SpinLock;
          if (raise) irql = KeRaiseIrqlToDpcLevel();
          ++holding;
          while (holding < 2) std::this_thread::yield();
          bool took = false;
          while (!took && !stop) {
            took = theirs_.Attempt(member_.by, failed_);
            if (!Blocks(member_.by)) std::this_thread::yield();
          }
          if (took) theirs_.Release();
          mine.Release();
          KeLowerIrql(irql);
          done_ = true;
        }) {}
  ~MemberThread() {
    platform::ScopedExternalWait joining;
    thread_.join();
  }
  MemberThread(const MemberThread&) = delete;
  MemberThread& operator=(const MemberThread&) = delete;

  // It has begun to want the lock: a failed attempt, or a wait the layer lists.
  bool Wanting() { return Blocks(member_.by) ? Waits(theirs_) : failed_ > 0; }
  // It has tried again since the clock moved: a 1 ms poll failed (failed read before the
  // clock moved) and waits again; a poll or try that began after the move (failed read after
  // it) failed; a thread in a spin or a long wait has nothing to show.
  bool TriedAgainSince(int failedBefore, int failedAfter) {
    switch (member_.by) {
      case By::PollingAtZero:
      case By::TryingTheSpinLock:
        return failed_ >= failedAfter + 2;
      case By::PollingAt1Ms:
        return failed_ > failedBefore && Waits(theirs_);
      default:
        return true;
    }
  }
  int Failed() const { return failed_; }
  bool Done() const { return done_; }

 private:
  Member member_;
  Lock& theirs_;
  std::atomic<int> failed_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class HoldingCycle : public StuckWaits, public testing::WithParamInterface<std::tuple<Deadlock, Beside>> {};

TEST_P(HoldingCycle, IsReportedOnceWithEachHolderWhenTheDelayIsUpAndNotBefore) {
  constexpr const char* kCycle = "each of these threads holds a lock another of them has waited for";
  const Deadlock& row = std::get<0>(GetParam());
  platform::SetAutoAdvance(false);
  std::optional<TimerBeside> timer(std::in_place, std::get<1>(GetParam()), platform::ClockMode::Virtual);
  Lock firstLock(row.first.holds);
  Lock secondLock(row.second.holds);
  std::atomic<int> holding{0};
  std::atomic<bool> stop{false};
  int reportedAtMs = -1;
  {
    MemberThread first(row.first, firstLock, secondLock, holding, stop);
    MemberThread second(row.second, secondLock, firstLock, holding, stop);
    // Lets both go however the test ends.
    const std::shared_ptr<void> rescue(nullptr, [&](void*) {
      stop = true;
      timer.reset();
      while (!first.Done() || !second.Done()) {
        platform::AdvanceMs(kAnHourMs);  // ends the waits of an hour, and the 1 ms polls
        std::this_thread::yield();
      }
    });
    ASSERT_TRUE(Await([&] { return first.Wanting() && second.Wanting(); })) << "the threads never began to want";
    for (int ms = 1; ms <= kReportDelayMs + 2 && reportedAtMs < 0; ++ms) {
      const int firstBefore = first.Failed();
      const int secondBefore = second.Failed();
      platform::AdvanceMs(1);
      const int firstAfter = first.Failed();
      const int secondAfter = second.Failed();
      ASSERT_TRUE(Await([&] {
        return first.TriedAgainSince(firstBefore, firstAfter) && second.TriedAgainSince(secondBefore, secondAfter);
      }));
      if (!Reports(kCycle).empty()) reportedAtMs = ms;
    }
    EXPECT_TRUE(Await([&] { return !Reports(kCycle).empty(); })) << "not reported once the delay was up";
  }
  const std::vector<std::string> reports = Reports(kCycle);
  ASSERT_EQ(reports.size(), 1u) << "one deadlock, one report: " << testing::PrintToString(capture_.Messages());
  if (reportedAtMs >= 0) {
    EXPECT_GE(reportedAtMs, kReportDelayMs) << "reported before the delay";
  }
  EXPECT_NE(reports[0].find("a deadlock"), std::string::npos) << reports[0];
  for (const Lock* lock : {&firstLock, &secondLock})
    EXPECT_NE(reports[0].find("waits for " + lock->Name() + ", held by thread "), std::string::npos) << reports[0];
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, HoldingCycle,
                         testing::Combine(testing::ValuesIn(kDeadlocks), testing::ValuesIn(kBesideACycle)),
                         [](const testing::TestParamInfo<std::tuple<Deadlock, Beside>>& info) {
                           return std::string(std::get<0>(info.param).name) + "Beside" + std::get<1>(info.param).name;
                         });

// Wants that last past the delay without a cycle: a holder that merely takes its time, or two
// threads that each polled the other's lock for long, but one after the other. None is a
// deadlock, whatever runs beside.
struct Shared {
  std::atomic<int> holding{0};
  std::atomic<bool> firstGaveUp{false};
  std::atomic<bool> secondGaveUp{false};
  std::atomic<bool> firstLetsGo{false};  // the first is about to release its lock
};

constexpr LONGLONG kLongMs = 3 * kReportDelayMs;

// Attempts until the clock has moved on that long or the first lets go; only then may one
// succeed.
void PollForLong(Lock& theirs, By by, const Shared& shared) {
  const LONGLONG until = platform::Now() + kLongMs * 10000;
  std::atomic<int> failed{0};
  while (platform::Now() < until && !shared.firstLetsGo) {
    if (theirs.Attempt(by, failed)) {
      EXPECT_TRUE(shared.firstLetsGo) << "took a lock still held";
      theirs.Release();
      return;
    }
    std::this_thread::yield();
  }
}

void HoldForLong(Shared& shared, void (*wait)()) {
  wait();
  shared.firstLetsGo = true;
}

void AwaitBoth(Shared& shared) {
  ++shared.holding;
  while (shared.holding < 2) std::this_thread::yield();
}

struct Legitimate {
  const char* name;
  Holds firstHolds;
  Holds secondHolds;
  // Each runs holding its own lock, which the test takes before and releases after.
  void (*first)(Lock& theirs, Shared& shared);
  void (*second)(Lock& theirs, Shared& shared);
};

void PrintTo(const Legitimate& row, std::ostream* out) { *out << row.name; }

const Legitimate kLegitimate[] = {
    {"APollOfAMutexWhoseOwnerSleeps", Holds::Mutex, Holds::Mutex,
     [](Lock&, Shared& shared) {
       AwaitBoth(shared);
       HoldForLong(shared, [] {
         LARGE_INTEGER delay = RelativeMs(2 * kLongMs);
         KeDelayExecutionThread(KernelMode, FALSE, &delay);
       });
     },
     [](Lock& theirs, Shared& shared) {
       AwaitBoth(shared);
       while (!shared.firstLetsGo) PollForLong(theirs, By::PollingAtZero, shared);
     }},
    {"ATryOfASpinLockWhoseHolderRunsOn", Holds::SpinLock, Holds::Mutex,
     [](Lock&, Shared& shared) {
       AwaitBoth(shared);
       HoldForLong(shared, [] {
         const LONGLONG until = platform::Now() + 2 * kLongMs * 10000;
         while (platform::Now() < until) std::this_thread::yield();
       });
     },
     [](Lock& theirs, Shared& shared) {
       AwaitBoth(shared);
       const KIRQL irql = KeRaiseIrqlToDpcLevel();
       while (!shared.firstLetsGo) PollForLong(theirs, By::TryingTheSpinLock, shared);
       KeLowerIrql(irql);
     }},
    {"PollsOfEachOthersMutexOneAfterTheOther", Holds::Mutex, Holds::Mutex,
     [](Lock& theirs, Shared& shared) {
       AwaitBoth(shared);
       PollForLong(theirs, By::PollingAtZero, shared);
       shared.firstGaveUp = true;
       while (!shared.secondGaveUp) std::this_thread::yield();
     },
     [](Lock& theirs, Shared& shared) {
       AwaitBoth(shared);
       while (!shared.firstGaveUp) std::this_thread::yield();
       PollForLong(theirs, By::PollingAtZero, shared);
       shared.secondGaveUp = true;
     }},
};

class WantWithoutACycle : public StuckWaits, public testing::WithParamInterface<std::tuple<Legitimate, Beside>> {};

TEST_P(WantWithoutACycle, IsNotReported) {
  const Legitimate& row = std::get<0>(GetParam());
  platform::SetAutoAdvance(false);
  TimerBeside timer(std::get<1>(GetParam()), platform::ClockMode::Virtual);
  Lock firstLock(row.firstHolds);
  Lock secondLock(row.secondHolds);
  Shared shared;
  std::atomic<int> done{0};
  auto run = [&](Lock& mine, Lock& theirs, void (*role)(Lock&, Shared&)) {
    return std::thread([&, role] {
      const KIRQL irql = mine.Take();
      role(theirs, shared);
      mine.Release();
      KeLowerIrql(irql);
      ++done;
    });
  };
  std::thread first = run(firstLock, secondLock, row.first);
  std::thread second = run(secondLock, firstLock, row.second);
  EXPECT_TRUE(Await([&] {
    platform::AdvanceMs(1);
    return done == 2;
  })) << "the threads kept waiting";
  Join(first);
  Join(second);
  EXPECT_TRUE(capture_.Messages().empty()) << testing::PrintToString(capture_.Messages());
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, WantWithoutACycle,
                         testing::Combine(testing::ValuesIn(kLegitimate), testing::ValuesIn(kBesideACycle)),
                         [](const testing::TestParamInfo<std::tuple<Legitimate, Beside>>& info) {
                           return std::string(std::get<0>(info.param).name) + "Beside" + std::get<1>(info.param).name;
                         });

// Runs the routine on a thread of its own, the test's or a system thread, and returns once it
// has ended.
void OnAPlainThread(PKSTART_ROUTINE routine, PVOID context) {
  std::thread thread(routine, context);
  platform::ScopedExternalWait joining;
  thread.join();
}

void OnASystemThread(PKSTART_ROUTINE routine, PVOID context) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, routine, context),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr),
            STATUS_SUCCESS);
  ZwClose(handle);
  WaitWithoutLimit(thread);
  ObDereferenceObject(thread);
}

// A thread may not end above PASSIVE_LEVEL, whoever started it: reported once as it ends.
struct Ending {
  const char* name;
  const char* report;
  void (*run)(PKSTART_ROUTINE routine, PVOID context);
};

void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

void EndAtDispatchLevel(PVOID) { KeRaiseIrqlToDpcLevel(); }

const Ending kEndings[] = {
    {"APlainThread", "a thread ended at IRQL 2", OnAPlainThread},
    {"ASystemThread", "a system thread ended at IRQL 2", OnASystemThread},
};

class ThreadEndingAtRaisedIrql : public StuckWaits, public testing::WithParamInterface<Ending> {};

TEST_P(ThreadEndingAtRaisedIrql, IsReportedOnce) {
  GetParam().run(EndAtDispatchLevel, nullptr);
  platform::WaitUntilIdle();
  const std::vector<std::string> messages = capture_.Messages();
  ASSERT_EQ(messages.size(), 1u) << testing::PrintToString(messages);
  EXPECT_NE(messages[0].find(GetParam().report), std::string::npos) << messages[0];
}

INSTANTIATE_TEST_SUITE_P(StuckWaits, ThreadEndingAtRaisedIrql, testing::ValuesIn(kEndings),
                         [](const testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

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
     [](PKMUTEX mutex) { OnAPlainThread(TakeWithoutLimit, mutex); }},
    {"ASystemThreadThatEnds", "a system thread ended holding",
     [](PKMUTEX mutex) { OnASystemThread(TakeWithoutLimit, mutex); }},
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
