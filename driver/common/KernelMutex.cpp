/*
 * Wraps one KMUTEX: Lock waits with no timeout and no alert, Unlock releases it, and both Reserved
 * operations do nothing and return FALSE.
 */
#include "common/KernelMutex.h"

CKernelMutex::CKernelMutex() { KeInitializeMutex(&Mutex, 0); }

BOOLEAN CKernelMutex::Lock() {
  PAGED_CODE();
  KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
  return TRUE;
}

BOOLEAN CKernelMutex::LockReserved() { return FALSE; }

BOOLEAN CKernelMutex::Unlock() {
  PAGED_CODE();
  KeReleaseMutex(&Mutex, FALSE);
  return TRUE;
}

BOOLEAN CKernelMutex::UnlockReserved() { return FALSE; }

BOOLEAN CKernelMutex::TryLock() {
  // A zero timeout turns the wait into a poll, so STATUS_TIMEOUT, like any result other than
  // STATUS_SUCCESS, returns FALSE.
  LARGE_INTEGER noWait;
  noWait.QuadPart = 0;
  return KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, &noWait) == STATUS_SUCCESS;
}

BOOLEAN CKernelMutex::UnlockNonPaged() {
  KeReleaseMutex(&Mutex, FALSE);
  return TRUE;
}
