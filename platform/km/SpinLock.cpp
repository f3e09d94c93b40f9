// Spin locks: real mutual exclusion between host threads, IRQL raised to DISPATCH_LEVEL,
// the holder recorded so that recursion and foreign releases are caught.
#include <functional>
#include <thread>
#include <utility>

#include <testing/platform.h>

#include "Layer.h"

using namespace platform::detail;

namespace {

ULONG_PTR SelfTag() { return reinterpret_cast<ULONG_PTR>(&Self()); }

thread_local std::function<void()> tAfterNextRelease;

bool Acquire(PKSPIN_LOCK lock, const char* function) {
  ULONG_PTR self = SelfTag();
  if (__atomic_load_n(lock, __ATOMIC_RELAXED) == self) {
    Violation("%s: spin lock %p is already held by this thread", function, (void*)lock);
    return false;
  }
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(lock, &expected, self, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) break;
    std::this_thread::yield();
  }
  ThreadState& state = Self();
  ++state.spinLocksHeld;
  NoteLockAcquired(lock, "spin lock");
  return true;
}

void Release(PKSPIN_LOCK lock, const char* function) {
  ULONG_PTR self = SelfTag();
  ULONG_PTR holder = __atomic_load_n(lock, __ATOMIC_RELAXED);
  if (holder != self) {
    Violation(holder ? "%s: spin lock %p is held by another thread" : "%s: spin lock %p is not held", function,
              (void*)lock);
    return;
  }
  ThreadState& state = Self();
  --state.spinLocksHeld;
  NoteLockReleased(lock);
  __atomic_store_n(lock, 0, __ATOMIC_RELEASE);
  if (tAfterNextRelease) std::exchange(tAfterNextRelease, nullptr)();
}

void RequireDispatch(const char* function) {
  KIRQL irql = Self().irql;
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
  KIRQL old = Self().irql;
  Self().irql = DISPATCH_LEVEL;
  Acquire(lock, "KeAcquireSpinLock");
  return old;
}

void KeReleaseSpinLock(PKSPIN_LOCK lock, KIRQL newIrql) {
  RequireDispatch("KeReleaseSpinLock");
  Release(lock, "KeReleaseSpinLock");
  KeLowerIrql(newIrql);
}

void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  RequireDispatch("KeAcquireSpinLockAtDpcLevel");
  Acquire(lock, "KeAcquireSpinLockAtDpcLevel");
}

void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK lock) {
  RequireDispatch("KeReleaseSpinLockFromDpcLevel");
  Release(lock, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK lock) {
  RequireDispatch("KeTryToAcquireSpinLockAtDpcLevel");
  ULONG_PTR expected = 0;
  if (!__atomic_compare_exchange_n(lock, &expected, SelfTag(), false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return FALSE;
  ++Self().spinLocksHeld;
  NoteLockAcquired(lock, "spin lock");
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
