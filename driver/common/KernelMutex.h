// CKernelMutex: a kernel dispatcher mutex behind a small table of virtual lock operations.
// Recursive for its owner. Lock and Unlock are pageable (PASSIVE_LEVEL); TryLock and
// UnlockNonPaged are usable up to DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

class CKernelMutex {
 public:
  CKernelMutex();
  virtual BOOLEAN Lock();
  virtual BOOLEAN LockReserved();
  virtual BOOLEAN Unlock();
  virtual BOOLEAN UnlockReserved();
  virtual BOOLEAN TryLock();
  virtual BOOLEAN UnlockNonPaged();

 private:
  KMUTEX Mutex;
};

// Holds a CKernelMutex for a scope.
class KernelMutexGuard {
 public:
  explicit KernelMutexGuard(CKernelMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~KernelMutexGuard() { mutex_.Unlock(); }
  KernelMutexGuard(const KernelMutexGuard&) = delete;
  KernelMutexGuard& operator=(const KernelMutexGuard&) = delete;

 private:
  CKernelMutex& mutex_;
};
