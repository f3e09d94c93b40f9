// Dispatcher internals shared by the wait, timer, DPC, thread and work-item code.
#pragma once

#include <condition_variable>
#include <functional>
#include <limits>

#include "Layer.h"

namespace platform::detail {

constexpr LONGLONG kForever = std::numeric_limits<LONGLONG>::max();

// All of these expect the dispatcher lock to be held.
void NotifyIdleChange();
void OnEveryThreadWaiting();
int RunningThreads();
void SetCounted(ThreadState& thread, bool counted);
LONGLONG NowLocked();
void SignalChangedLocked();
bool WorkPendingLocked();  // work items queued or running  // re-evaluates every wait after a signal state changed

// A wait on a layer-internal condition that takes part in idle accounting: whoever makes the
// condition true calls WakeLocked, which marks the waiters runnable before they run.
class Condition {
 public:
  void WaitLocked(DispatcherGuard& lock, const std::function<bool()>& ready);
  void WakeLocked();

 private:
  std::condition_variable cv_;
  std::vector<ThreadState*> waiting_;
};

// Runs fn on the worker thread at PASSIVE_LEVEL (not subject to holding).
void PostSystemWork(std::function<void()> fn);

// Object references (ob module).
enum class ObjectKind { Thread, Event, Callback, Device, Key, File };
void TrackObject(void* object, ObjectKind kind, std::function<void()> destroy);
void UntrackObject(void* object);
bool IsTrackedObject(void* object, ObjectKind* kind = nullptr);
LONG ObjectReferences(void* object);
HANDLE InsertHandle(PEPROCESS owner, void* object, ObjectKind kind, ACCESS_MASK access);
bool LookupHandle(PEPROCESS owner, HANDLE handle, void** object, ObjectKind* kind, ACCESS_MASK* access = nullptr);
bool RemoveHandle(PEPROCESS owner, HANDLE handle, void** object, ObjectKind* kind);

}  // namespace platform::detail
