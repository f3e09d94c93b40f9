// Spin locks: real mutual exclusion between host threads, IRQL raised to DISPATCH_LEVEL,
// the holder recorded so that recursion and foreign releases are caught.
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <testing/platform.h>

#include "Layer.h"

using namespace platform::detail;

namespace {

using Clock = std::chrono::steady_clock;

// A held lock's value: its holder's thread id in the high half, that thread's count of
// acquisitions in the low half. It changes with every acquisition, so a spinner tells one
// holding that lasts from a lock passed on quickly from hand to hand.
thread_local uint32_t tAcquisitions = 0;

ULONG_PTR HoldingTag(const ThreadState& self) { return static_cast<ULONG_PTR>(self.id << 32 | ++tAcquisitions); }

uint64_t HolderId(ULONG_PTR value) { return value >> 32; }

thread_local std::function<void()> tAfterNextRelease;

Want SpinLockWant(PKSPIN_LOCK lock, ULONG_PTR holding) { return {lock, "spin lock", HolderId(holding), holding}; }

// A spinner wants the lock all along. It reads the clock when the holding changes and records
// what it sees once in a while, so that a lock passed on quickly costs no more than it did.
class SpinWatch {
 public:
  SpinWatch(ThreadState& self, PKSPIN_LOCK lock, const char* function)
      : self_(self), lock_(lock), function_(function) {}

  void Saw(ULONG_PTR holding) {
    const Clock::time_point real = Clock::now();
    if (holding != holding_) {
      holding_ = holding;
      since_ = platform::Now();
      noted_ = real;
      return;
    }
    if (real - noted_ < kNoteEvery) return;
    noted_ = real;
    NoteWant(self_, SpinLockWant(lock_, holding), Wanting::StillWaiting, since_, platform::Now(), function_);
  }

 private:
  static constexpr auto kNoteEvery = std::chrono::milliseconds(1);
  ThreadState& self_;
  PKSPIN_LOCK lock_;
  const char* function_;
  ULONG_PTR holding_ = 0;
  LONGLONG since_ = 0;
  Clock::time_point noted_;
};

bool Acquire(ThreadState& self, PKSPIN_LOCK lock, const char* function) {
  if (HolderId(__atomic_load_n(lock, __ATOMIC_RELAXED)) == self.id) {
    Violation("%s: spin lock %p is already held by this thread", function, (void*)lock);
    return false;
  }
  const ULONG_PTR tag = HoldingTag(self);
  SpinWatch watch(self, lock, function);
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, tag, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    watch.Saw(expected);
    std::this_thread::yield();
  }
  ++self.spinLocksHeld;
  NoteLockAcquired(self, lock, "spin lock");
  return true;
}

void Release(ThreadState& self, PKSPIN_LOCK lock, const char* function) {
  ULONG_PTR holder = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (holder == 0 || HolderId(holder) != self.id) {
    Violation(holder ? "%s: spin lock %p is held by another thread" : "%s: spin lock %p is not held", function,
              (void*)lock);
    return;
  }
  --self.spinLocksHeld;
  NoteLockReleased(self, lock);
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  if (tAfterNextRelease) std::exchange(tAfterNextRelease, nullptr)();
}

void RequireDispatch(const ThreadState& self, const char* function) {
  KIRQL irql = self.irql;
  if (irql != DISPATCH_LEVEL) Violation("%s called at IRQL %u instead of DISPATCH_LEVEL", function, irql);
}

}  // namespace

void KeInitializeSpinLock(PKSPIN_LOCK lock) {
  ForgetLock(lock);
  *lock = 0;
}

void KeAcquireSpinLockFunction(PKSPIN_LOCK lock, PKIRQL oldIrql) { *oldIrql = KeAcquireSpinLockRaiseToDpc(lock); }

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK lock) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
  ThreadState& self = Self();
  KIRQL old = self.irql;
  self.irql = DISPATCH_LEVEL;
  Acquire(self, lock, "KeAcquireSpinLock");
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  ThreadState& self = Self();
  RequireDispatch(self, "KeReleaseSpinLock");
  Release(self, lock, "KeReleaseSpinLock");
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = Self();
  RequireDispatch(self, "KeAcquireSpinLockAtDpcLevel");
  Acquire(self, lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = Self();
  RequireDispatch(self, "KeReleaseSpinLockFromDpcLevel");
  Release(self, lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  ThreadState& self = Self();
  RequireDispatch(self, "KeTryToAcquireSpinLockAtDpcLevel");
  ULONG_PTR expected = 0;
  if (!__atomic_compare_exchange_n(lock, &expected, HoldingTag(self), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
    const LONGLONG now = platform::Now();
    NoteWant(self, SpinLockWant(lock, expected), Wanting::Polled, now, now, "KeTryToAcquireSpinLockAtDpcLevel");
    return FALSE;
  }
  ++self.spinLocksHeld;
  NoteLockAcquired(self, lock, "spin lock");
  return TRUE;
}

void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->LockQueue.Lock = lock;
  handle->LockQueue.Next = nullptr;
  handle->OldIrql = KeAcquireSpinLockRaiseToDpc(lock);
}

void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLock(handle->LockQueue.Lock, handle->OldIrql);
}

void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK lock, PKLOCK_QUEUE_HANDLE handle) {
  handle->LockQueue.Lock = lock;
  handle->LockQueue.Next = nullptr;
  handle->OldIrql = DISPATCH_LEVEL;
  KeAcquireSpinLockAtDpcLevel(lock);
}

void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE handle) {
  KeReleaseSpinLockFromDpcLevel(handle->LockQueue.Lock);
}

namespace platform {

void AfterNextSpinLockRelease(std::function<void()> action) { tAfterNextRelease = std::move(action); }

}  // namespace platform
