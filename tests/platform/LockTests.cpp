// Spin locks: IRQL raised and restored, holder checks, lock order, pageable code under a lock.
#include <thread>

#include <gtest/gtest.h>

#include <testing/platform.h>
#include <wdm.h>

namespace {

// Acquiring from passive level returns PASSIVE_LEVEL as the old IRQL; both the classic lock and
// the in-stack queued lock raise to DISPATCH_LEVEL and restore on release.
TEST(SpinLocks, RaiseToDispatchLevelAndRestoreTheCallersLevel) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old;
  KeAcquireSpinLock(&lock, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&lock, &handle);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  KeReleaseInStackQueuedSpinLock(&handle);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLocks, MisuseIsReportedWithoutDeadlock) {
  // Each case performs one misuse on a fresh lock and names the text its violation report must
  // contain.
  struct Case {
    const char* expected;
    void (*misuse)(PKSPIN_LOCK);
  } cases[] = {
      {"already held by this thread",
       [](PKSPIN_LOCK lock) {
         KIRQL a = KeAcquireSpinLockRaiseToDpc(lock);
         KIRQL b = KeAcquireSpinLockRaiseToDpc(lock);
         KeReleaseSpinLock(lock, b);
         KeReleaseSpinLock(lock, a);
       }},
      {"instead of DISPATCH_LEVEL",
       [](PKSPIN_LOCK lock) {
         // Called at passive level, so the required DISPATCH_LEVEL is missing.
         KeAcquireSpinLockAtDpcLevel(lock);
         KeReleaseSpinLockFromDpcLevel(lock);
       }},
      {"is not held",
       [](PKSPIN_LOCK lock) {
         platform::ScopedIrql dispatch;
         KeReleaseSpinLockFromDpcLevel(lock);
       }},
      {"pageable code Pageable runs at IRQL 2",
       [](PKSPIN_LOCK lock) {
         KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
         KorvelPagedCodeCheck("Pageable");
         KeReleaseSpinLock(lock, old);
       }},
  };
  for (const Case& c : cases) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // A fresh capture per case, so one case's messages cannot satisfy the next. Misuse can leave
    // the IRQL raised, so the loop below lowers it before the next case.
    platform::ScopedViolationCapture capture;
    c.misuse(&lock);
    EXPECT_TRUE(capture.Contains(c.expected)) << c.expected;
    while (KeGetCurrentIrql() != PASSIVE_LEVEL) KeLowerIrql(PASSIVE_LEVEL);
  }
}

// This thread records stream before engine. The second thread takes engine then stream after the
// first has released both, so nothing deadlocks, yet the opposite order is still reported.
TEST(SpinLocks, OppositeAcquisitionOrdersAreReported) {
  KSPIN_LOCK stream, engine;
  KeInitializeSpinLock(&stream);
  KeInitializeSpinLock(&engine);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&stream);
  KeAcquireSpinLockAtDpcLevel(&engine);
  KeReleaseSpinLockFromDpcLevel(&engine);
  KeReleaseSpinLock(&stream, old);
  platform::ScopedViolationCapture capture;
  std::thread other([&] {
    KIRQL level = KeAcquireSpinLockRaiseToDpc(&engine);
    KeAcquireSpinLockAtDpcLevel(&stream);
    KeReleaseSpinLockFromDpcLevel(&stream);
    KeReleaseSpinLock(&engine, level);
  });
  other.join();
  EXPECT_TRUE(capture.Contains("lock order"));
}

void TakeInOrder(PKSPIN_LOCK first, PKSPIN_LOCK second) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(first);
  KeAcquireSpinLockAtDpcLevel(second);
  KeReleaseSpinLockFromDpcLevel(second);
  KeReleaseSpinLock(first, old);
}

void TakeAlone(PKSPIN_LOCK lock) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
  KeReleaseSpinLock(lock, old);
}

// Joined before returning, so the two threads never hold locks at the same time.
void TakeInOrderOnAnotherThread(PKSPIN_LOCK first, PKSPIN_LOCK second) {
  std::thread other([&] { TakeInOrder(first, second); });
  other.join();
}

// Each thread remembers the orders it has recorded and takes them again without a look-up: the
// thread that completes an inversion must still find the order another thread remembers, and
// what a lock initialised anew forgets must be forgotten on every thread.
TEST(SpinLocks, AnInversionIsReportedWhicheverThreadRecordedTheFirstOrder) {
  KSPIN_LOCK stream, engine;
  KeInitializeSpinLock(&stream);
  KeInitializeSpinLock(&engine);
  TakeAlone(&stream);
  TakeAlone(&engine);  // both known to this thread, in no order yet
  // Taken twice, so the second time this thread uses the order it remembers rather than a look-up.
  TakeInOrder(&stream, &engine);
  TakeInOrder(&stream, &engine);
  platform::ScopedViolationCapture capture;
  TakeInOrderOnAnotherThread(&engine, &stream);
  EXPECT_TRUE(capture.Contains("lock order"));
}

// Re-initialising engine erases the stream-then-engine order, so the other thread's
// engine-then-stream is not reported. That order then makes this thread's stream-then-engine an
// inversion.
TEST(SpinLocks, ALockInitialisedAnewForgetsItsOrdersOnEveryThread) {
  KSPIN_LOCK stream, engine;
  KeInitializeSpinLock(&stream);
  KeInitializeSpinLock(&engine);
  TakeInOrder(&stream, &engine);
  KeInitializeSpinLock(&engine);
  {
    platform::ScopedViolationCapture capture;
    TakeInOrderOnAnotherThread(&engine, &stream);
    EXPECT_FALSE(capture.Contains("lock order"));
  }
  platform::ScopedViolationCapture capture;
  TakeInOrder(&stream, &engine);
  EXPECT_TRUE(capture.Contains("lock order")) << "this thread took its forgotten order from memory";
}

TEST(SpinLocks, ExcludeOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  long counter = 0;
  // The read and the write are separate steps, so without exclusion updates would be lost and the
  // total would fall below 2 × 2000 = 4000.
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
      long seen = counter;
      counter = seen + 1;
      KeReleaseSpinLock(&lock, old);
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 4000);
}

}  // namespace
