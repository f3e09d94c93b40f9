// Waits, timers, DPCs, system threads and work items on the virtual clock.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include <testing/io.h>
#include <testing/platform.h>
#include <wdm.h>

namespace {

// Negative values mean a relative time in 100 ns units, 10000 per ms. Example: 50 ms gives
// -500000.
LARGE_INTEGER RelativeMs(LONGLONG ms) {
  LARGE_INTEGER t;
  t.QuadPart = -ms * 10000;
  return t;
}

// Shared between a test and its DPC. lastRunAt is virtual time in 100 ns units and stays -1 until
// the first run.
struct DpcLog {
  std::atomic<int> runs{0};
  std::atomic<int> wrongIrql{0};
  std::atomic<LONGLONG> lastRunAt{-1};
};

// The context is the test's DpcLog. Any run that is not at DISPATCH_LEVEL is counted in wrongIrql.
void CountingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  auto* log = static_cast<DpcLog*>(context);
  if (KeGetCurrentIrql() != DISPATCH_LEVEL) log->wrongIrql++;
  log->lastRunAt = platform::Now();
  log->runs++;
}

// Times are in ms of virtual time. A period of 0 makes a one-shot timer; advanceMs is how far the
// clock moves after setting.
struct TimerCase {
  const char* name;
  LONGLONG dueMs;
  LONG periodMs;
  LONGLONG advanceMs;
  int expectedRuns;
};

class TimerSchedule : public testing::TestWithParam<TimerCase> {};

TEST_P(TimerSchedule, FiresItsDpcOnTheVirtualClockAtDispatchLevel) {
  const TimerCase& c = GetParam();
  DpcLog log;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, CountingDpc, &log);
  // Worked cases: with due 50 and period 50, advancing 500 fires at 50, 100, ..., 500, which is 10
  // runs. With due 5000 and period 5000, advancing 20000 fires 4 times. Advancing 49 before a due
  // time of 50 fires none.
  KeSetTimerEx(&timer, RelativeMs(c.dueMs), c.periodMs, &dpc);
  platform::AdvanceMs(c.advanceMs);
  EXPECT_EQ(log.runs, c.expectedRuns);
  EXPECT_EQ(log.wrongIrql, 0);
  // The timer is cancelled and DPCs flushed before the stack-local timer, DPC and log go out of
  // scope.
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerSchedule,
                         testing::Values(TimerCase{"OneShotBeforeDue", 50, 0, 49, 0},
                                         TimerCase{"OneShotAtDue", 50, 0, 50, 1},
                                         TimerCase{"OneShotLongAfter", 50, 0, 5000, 1},
                                         TimerCase{"PeriodicFiftyMs", 50, 50, 500, 10},
                                         TimerCase{"FiveSecondsThenEveryFive", 5000, 5000, 20000, 4}),
                         [](const testing::TestParamInfo<TimerCase>& info) { return info.param.name; });

TEST(Timers, SettingAgainReplacesTheSchedule) {
  DpcLog log;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, CountingDpc, &log);
  // FALSE because the timer was not yet queued.
  EXPECT_FALSE(KeSetTimerEx(&timer, RelativeMs(10), 0, &dpc));
  // TRUE because a pending timer was replaced, so the 10 ms schedule never fires.
  EXPECT_TRUE(KeSetTimerEx(&timer, RelativeMs(100), 0, &dpc));
  platform::AdvanceMs(50);
  EXPECT_EQ(log.runs, 0);
  platform::AdvanceMs(50);
  EXPECT_EQ(log.runs, 1);
  // 100 ms is 1000000 units of 100 ns.
  EXPECT_EQ(log.lastRunAt, 100 * 10000);
  // The timer has already fired, so there is nothing left to cancel.
  EXPECT_FALSE(KeCancelTimer(&timer));
}

struct BlockingDpc {
  KEVENT release;
  std::atomic<bool> entered{false};
  std::atomic<bool> finished{false};
};

// Spins until the test sets release, so the test can act while this DPC is still running.
void DpcThatWaitsForTheTest(PKDPC, PVOID context, PVOID, PVOID) {
  auto* state = static_cast<BlockingDpc*>(context);
  state->entered = true;
  while (KeReadStateEvent(&state->release) == 0) std::this_thread::yield();
  state->finished = true;
}

TEST(Timers, CancelDoesNotWaitForARunningDpcButFlushDoes) {
  BlockingDpc state;
  KeInitializeEvent(&state.release, NotificationEvent, FALSE);
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, DpcThatWaitsForTheTest, &state);
  // Absolute time 0 is already past, so the timer fires at once.
  LARGE_INTEGER past{};  // an absolute time already gone: due at once
  KeSetTimerEx(&timer, past, 0, &dpc);
  while (!state.entered) std::this_thread::yield();
  KeCancelTimer(&timer);
  // Cancel returned while the DPC was still spinning.
  EXPECT_FALSE(state.finished);
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    KeSetEvent(&state.release, IO_NO_INCREMENT, FALSE);
  });
  // Returns only after the releaser sets the event and the DPC finishes.
  KeFlushQueuedDpcs();
  EXPECT_TRUE(state.finished);
  // The join is marked as a wait made outside the layer's own primitives, as the other host thread
  // joins in this file are.
  platform::ScopedExternalWait joining;
  releaser.join();
}

// Keeps the DPC thread running until the test thread waits, so the DPC thread is the last to block.
void DpcThatOutlastsTheTestThread(PKDPC, PVOID, PVOID, PVOID) {
  // Bounded to 10 s of host time, so a test thread that never waits cannot hold the DPC thread for
  // ever.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (platform::DescribeWaits().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

void SignallingDpc(PKDPC, PVOID context, PVOID, PVOID) {
  // The context is the event to set.
  KeSetEvent(static_cast<PRKEVENT>(context), IO_NO_INCREMENT, FALSE);
}

// The DPC thread going idle last is what moves virtual time; the DPC of the timer that then fires
// still runs, or whoever waits for it waits for ever.
TEST(Timers, ADpcQueuedAsTheDpcThreadGoesIdleLastStillRuns) {
  KEVENT fired;
  // The rescuer sets this after 10 s of host time, so the wait below ends even if the DPC never
  // runs.
  KEVENT gaveUp;  // set from outside the layer when the DPC never ran
  KeInitializeEvent(&fired, NotificationEvent, FALSE);
  KeInitializeEvent(&gaveUp, NotificationEvent, FALSE);
  KTIMER timer;
  KDPC late;
  KDPC first;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&late, SignallingDpc, &fired);
  KeInitializeDpc(&first, DpcThatOutlastsTheTestThread, nullptr);
  // A timer due in 5 ms, whose DPC is the one that has to run after the DPC thread goes idle.
  KeSetTimerEx(&timer, RelativeMs(5), 0, &late);
  std::atomic<bool> woken{false};
  std::thread rescuer([&] {
    platform::DetachThreadFromClock();  // its sleeping must not hold virtual time back
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!woken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!woken) KeSetEvent(&gaveUp, IO_NO_INCREMENT, FALSE);
  });
  // Keeps the DPC thread busy until this thread blocks below, which makes the DPC thread the last
  // to block.
  KeInsertQueueDpc(&first, nullptr, nullptr);
  PVOID objects[] = {&fired, &gaveUp};
  // Index 0 means the DPC ran; index 1 means the rescuer gave up on it.
  const NTSTATUS woke = KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
  woken = true;
  EXPECT_EQ(woke, STATUS_WAIT_0) << "the timer fired but its DPC never ran";
  // When the wait failed, the DPC is taken off the queue so it cannot later touch the event on
  // this stack.
  if (woke != STATUS_WAIT_0) KeRemoveQueueDpc(&late);
  {
    platform::ScopedExternalWait joining;
    rescuer.join();
  }
  KeCancelTimer(&timer);
  KeFlushQueuedDpcs();
}

TEST(Waits, TimedWaitEndsOnTheVirtualClockWhenNothingElseRuns) {
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  LARGE_INTEGER timeout = RelativeMs(500);
  LONGLONG before = platform::Now();
  // Nothing else runs, so the clock jumps straight to the timeout.
  EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
  // Exactly 500 ms, which is 5000000 units of 100 ns.
  EXPECT_EQ(platform::Now() - before, 500 * 10000);
}

TEST(Waits, DelayMovesTimeByTheInterval) {
  LARGE_INTEGER interval = RelativeMs(50);
  for (int i = 0; i < 3; ++i) KeDelayExecutionThread(KernelMode, FALSE, &interval);
  // Three 50 ms delays from a clock this test expects to start at 0 give 150 ms, or 1500000 units.
  EXPECT_EQ(platform::Now(), 150 * 10000);
}

TEST(Waits, WaitAnyReportsTheLowestSignalledObjectAndResetsSynchronizationEvents) {
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
  PVOID objects[2] = {&notification, &synchronization};
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  // Only the second object is signalled, so the wait reports index 1 and auto-resets the
  // synchronization event.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), STATUS_WAIT_1);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 0);
  KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
  KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
  // Both are signalled, so the lowest index wins. The synchronization event is not consumed
  // because it did not satisfy the wait, and the notification event stays set.
  EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr), STATUS_WAIT_0);
  EXPECT_EQ(KeReadStateEvent(&notification), 1);
  EXPECT_EQ(KeReadStateEvent(&synchronization), 1);
}

TEST(Waits, NotificationEventReleasesEveryWaiterSynchronizationEventOnlyOne) {
  KEVENT notification, synchronization;
  KeInitializeEvent(&notification, NotificationEvent, FALSE);
  KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
  std::atomic<int> released{0};
  auto waitOn = [&](PKEVENT event) {
    // Each waiter gives up after 1000 ms of virtual time, which ends the waiter a synchronization
    // event leaves blocked.
    LARGE_INTEGER timeout = RelativeMs(1000);
    if (KeWaitForSingleObject(event, Executive, KernelMode, FALSE, &timeout) == STATUS_SUCCESS) released++;
  };
  {
    std::thread a(waitOn, &notification), b(waitOn, &notification);
    // Both threads are blocked on the event before it is set.
    platform::WaitUntilIdle();
    KeSetEvent(&notification, IO_NO_INCREMENT, FALSE);
    platform::ScopedExternalWait joining;
    a.join();
    b.join();
  }
  EXPECT_EQ(released, 2);
  released = 0;
  {
    std::thread a(waitOn, &synchronization), b(waitOn, &synchronization);
    platform::WaitUntilIdle();
    KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE);
    platform::ScopedExternalWait joining;
    a.join();
    b.join();
  }
  // A synchronization event releases one waiter; the other times out.
  EXPECT_EQ(released, 1);
}

TEST(Waits, ZeroTimeoutPollsAndIsAllowedAtDispatchLevel) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  LARGE_INTEGER zero{};
  platform::ScopedViolationCapture capture;
  {
    platform::ScopedIrql dispatch;
    // A zero timeout only polls, so it is allowed at dispatch level and takes the free mutex.
    EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_SUCCESS);
  }
  // The mutex is owned by the test thread, so another thread's poll times out.
  std::thread other([&] { EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT); });
  other.join();
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_TRUE(capture.Messages().empty());
}

TEST(Waits, BlockingWaitAtDispatchLevelIsReported) {
  KEVENT event;
  KeInitializeEvent(&event, NotificationEvent, TRUE);
  platform::ScopedViolationCapture capture;
  {
    platform::ScopedIrql dispatch;
    // The event is already signalled, so the call returns, but a wait with no timeout at dispatch
    // level is still reported.
    KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
  }
  EXPECT_TRUE(capture.Contains("KeWaitForSingleObject called at IRQL 2"));
}

TEST(Mutexes, OwnerMayReacquireAndOthersMustNotRelease) {
  KMUTEX mutex;
  KeInitializeMutex(&mutex, 0);
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  // The owner may acquire the mutex again; ownership is counted.
  EXPECT_EQ(KeWaitForSingleObject(&mutex, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  {
    platform::ScopedViolationCapture capture;
    // A release by a thread that does not own the mutex is reported and leaves it held.
    std::thread other([&] { KeReleaseMutex(&mutex, FALSE); });
    other.join();
    EXPECT_TRUE(capture.Contains("does not own it"));
  }
  KeReleaseMutex(&mutex, FALSE);
  // One release of two acquisitions leaves the mutex owned, with state 0.
  EXPECT_EQ(KeReadStateMutex(&mutex), 0);
  KeReleaseMutex(&mutex, FALSE);
  EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

struct ThreadProbe {
  std::atomic<int> irql{-1};
  // Starts true; only a PsTerminateSystemThread that returned would clear it.
  std::atomic<bool> terminatedEarly{true};
};

void ThreadBody(PVOID context) {
  auto* probe = static_cast<ThreadProbe*>(context);
  probe->irql = KeGetCurrentIrql();
  LARGE_INTEGER interval = RelativeMs(100);
  // This 100 ms delay is the only thing that moves virtual time during the test.
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  PsTerminateSystemThread(STATUS_SUCCESS);
  probe->terminatedEarly = false;
}

TEST(SystemThreads, RunAtPassiveLevelAndTheirObjectSignalsOnTermination) {
  ThreadProbe probe;
  HANDLE handle;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ThreadBody, &probe),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(handle);
  // Priority 24 is set through the thread object and read back unchanged.
  KeSetPriorityThread(static_cast<PKTHREAD>(thread), 24);
  EXPECT_EQ(KeQueryPriorityThread(static_cast<PKTHREAD>(thread)), 24);
  // The thread object becomes signalled when the thread terminates.
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  EXPECT_EQ(probe.irql, PASSIVE_LEVEL);
  EXPECT_TRUE(probe.terminatedEarly);
  EXPECT_EQ(platform::Now(), 100 * 10000);
}

// A thread's way out can take its time after the layer has seen it end: a key destructor of the
// thread library runs last of all.
std::atomic<bool> gSlowExitDone{false};

// Runs on thread exit, after the thread body, and takes 50 ms of host time before it marks itself
// done.
void SlowExit(void*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  gSlowExitDone = true;
}

void SlowExitBody(PVOID) {
  // Created once for all runs; a non-null value set per thread makes SlowExit run when that thread
  // exits.
  static const pthread_key_t key = [] {
    pthread_key_t created;
    pthread_key_create(&created, SlowExit);
    return created;
  }();
  pthread_setspecific(key, &gSlowExitDone);
}

TEST(SystemThreads, AnEndedThreadIsGoneOnceTheBalancesAreTaken) {
  HANDLE handle;
  ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, SlowExitBody, nullptr),
            STATUS_SUCCESS);
  PVOID thread;
  ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, nullptr, KernelMode, &thread, nullptr), STATUS_SUCCESS);
  ZwClose(handle);
  EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
  ObDereferenceObject(thread);
  // The balance check counts the thread as ended only once the slow destructor has finished, so
  // the flag is already set afterwards.
  EXPECT_TRUE(platform::CheckBalances().empty());
  EXPECT_TRUE(gSlowExitDone);
}

TEST(SystemThreads, CreationCanBeMadeToFail) {
  // The next thread creation fails with STATUS_INSUFFICIENT_RESOURCES.
  platform::FailCall(platform::Fault::Thread, 1);
  HANDLE handle = nullptr;
  EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, ThreadBody, nullptr),
            STATUS_INSUFFICIENT_RESOURCES);
}

void WorkRoutine(PDEVICE_OBJECT, PVOID context) {
  // Stores the IRQL the item ran at into the test's counter.
  auto* irql = static_cast<std::atomic<int>*>(context);
  *irql = KeGetCurrentIrql();
}

TEST(WorkItems, HeldItemsRunAtPassiveLevelWhenPumped) {
  PDRIVER_OBJECT driver = platform::CreateDriverObject(u"work");
  PDEVICE_OBJECT device;
  ASSERT_EQ(IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device), STATUS_SUCCESS);
  PIO_WORKITEM item = IoAllocateWorkItem(device);
  std::atomic<int> irql{-1};
  // Queued items wait for PumpWorkItems instead of running on their own.
  platform::HoldWorkItems(true);
  {
    platform::ScopedIrql dispatch;
    IoQueueWorkItem(item, WorkRoutine, DelayedWorkQueue, &irql);
  }
  {
    platform::ScopedViolationCapture capture;
    // Freeing an item that is still queued is reported.
    IoFreeWorkItem(item);
    EXPECT_TRUE(capture.Contains("still queued"));
  }
  EXPECT_EQ(irql, -1);
  // One item ran, at passive level, even though it was queued at dispatch level.
  EXPECT_EQ(platform::PumpWorkItems(), 1u);
  EXPECT_EQ(irql, PASSIVE_LEVEL);
  IoFreeWorkItem(item);
  IoDeleteDevice(device);
  platform::DeleteDriverObject(driver);
}

TEST(Clock, PerformanceCounterFollowsVirtualTimeAtItsFrequency) {
  platform::SetPerformanceFrequency(3000000);
  platform::AdvanceMs(2);
  LARGE_INTEGER frequency;
  LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  EXPECT_EQ(frequency.QuadPart, 3000000);
  // A frequency of 3000000 per second over 2 ms gives 6000 counts.
  EXPECT_EQ(counter.QuadPart, 6000);
  LARGE_INTEGER a, b;
  KeQuerySystemTime(&a);
  platform::AdvanceMs(1);
  KeQuerySystemTime(&b);
  // One millisecond of system time is 10000 units of 100 ns.
  EXPECT_EQ(b.QuadPart - a.QuadPart, 10000);
}

TEST(Clock, TimerResolutionRequestsMustBePaired) {
  // A TRUE call is a request and counts toward the requests the layer tracks; the FALSE that
  // follows pairs with it.
  ExSetTimerResolution(10000, TRUE);
  EXPECT_EQ(platform::TimerResolutionRequests(), 1u);
  ExSetTimerResolution(0, FALSE);
  platform::ScopedViolationCapture capture;
  // A FALSE with no request left to pair with is reported.
  ExSetTimerResolution(0, FALSE);
  EXPECT_TRUE(capture.Contains("without a matching request"));
}

}  // namespace

namespace {

TEST(Clock, RealTimeModeLetsTimedWaitsAndTimersRunOnTheHostClock) {
  platform::SetClockMode(platform::ClockMode::RealTime);
  DpcLog log;
  KTIMER timer;
  KDPC dpc;
  KeInitializeTimerEx(&timer, NotificationTimer);
  KeInitializeDpc(&dpc, CountingDpc, &log);
  // A 5 ms timer that must fire during the 20 ms delay below.
  KeSetTimerEx(&timer, RelativeMs(5), 0, &dpc);
  LONGLONG before = platform::Now();
  LARGE_INTEGER interval = RelativeMs(20);
  KeDelayExecutionThread(KernelMode, FALSE, &interval);
  // The delay takes at least 20 ms of host time, so the clock is the host's.
  EXPECT_GE(platform::Now() - before, 20 * 10000);
  KeFlushQueuedDpcs();
  EXPECT_EQ(log.runs, 1);
  // The virtual clock is restored so later tests run on it again.
  platform::SetClockMode(platform::ClockMode::Virtual);
}

// Work on a helper sees time move only while it waits, and as far as its waits need: a helper a
// busy machine runs late neither finds the clock run away nor waits for ever.
TEST(Clock, WorkRunWhileTimeMovesGetsTheTimeItWaitsForAndNoMore) {
  const LONGLONG start = platform::Now();
  LONGLONG beforeWait = -1;
  platform::RunWhileTimeMoves([&] {
    // Host time spent outside a wait does not move the virtual clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the helper runs late
    beforeWait = platform::Now();
    LARGE_INTEGER delay = RelativeMs(6000);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
  });
  EXPECT_EQ(beforeWait, start) << "time stood still while the helper ran";
  // Exactly the 6000 ms the helper waited, 60000000 units.
  EXPECT_EQ(platform::Now() - start, 6000 * 10000LL);
}

}  // namespace
