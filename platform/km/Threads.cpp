// System threads, the worker thread with its work items, and thread priorities.
#include <algorithm>
#include <chrono>
#include <deque>
#include <list>
#include <set>
#include <thread>

#include "Sched.h"

namespace platform::detail {

// PsCreateSystemThread prepares each thread object with the first; ThreadEntry signals it through
// the second once the routine has ended, waking its waiters.
void InitialiseThreadObject(PKTHREAD thread);
void SignalThreadObjectLocked(PKTHREAD thread);

namespace {

// Thrown by PsTerminateSystemThread and caught in ThreadEntry, so the routine's stack unwinds and
// the end-of-thread steps still run.
struct ThreadExit {};

// The OS thread under a system thread, joined once its routine has ended.
struct OsThread {
  std::thread thread;
  // Set by ThreadEntry as its last locked step; JoinEndedThreads joins only entries with this set,
  // so a join never waits on a running routine.
  bool ended = false;  // dispatcher lock
};

struct SystemThread {
  KTHREAD object;  // first: the waitable header
  // Together with context, called once by ThreadEntry on the new OS thread.
  PKSTART_ROUTINE routine;
  PVOID context;
  KPRIORITY priority = 8;
  bool finished = false;
  OsThread* os = nullptr;
};

struct WorkItem {
  PDEVICE_OBJECT device;
  PIO_WORKITEM_ROUTINE routine = nullptr;
  PVOID context = nullptr;
  // True from IoQueueWorkItem until the worker takes the item up; queuing it again or freeing it
  // while this is set is reported as a violation.
  bool queued = false;
};

struct WorkState {
  std::deque<std::function<void()>> queue;  // ready to run
  std::deque<std::function<void()>> held;   // waiting for a pump
  // While set, holdable work goes to held instead of queue until PumpWorkItems moves it.
  bool hold = false;
  // Routines taken off the queue and not yet finished; work counts as done only when this is zero
  // and the queue is empty.
  int running = 0;
  // Raised in PsCreateSystemThread and lowered in ThreadEntry; CheckThreads reports any that
  // remain.
  int liveThreads = 0;
  // Every work item allocated and not yet freed; queue and free calls accept only members.
  std::set<WorkItem*> items;
  std::set<SystemThread*> threads;
};
WorkState gWork;
std::condition_variable& gWorkCv = *new std::condition_variable;  // outlives exit: detached threads wait on it
Condition& gWorkDone = *new Condition;
// Never destroyed: a program may end while a thread it started still runs.
std::list<OsThread>& gOsThreads = *new std::list<OsThread>;
Condition& gThreadsDone = *new Condition;
// Set by the worker once it runs, so EnqueueLocked can mark it runnable; null until the thread
// started by the first enqueue gets going.
ThreadState* gWorker = nullptr;

// Runs forever on one detached thread, taking queued functions in order under the dispatcher lock
// and running each with the lock released. Before blocking it wakes anyone in PumpWorkItems and
// marks itself blocked for idle accounting. After each routine it reports a raised IRQL or held
// locks, then resets the IRQL so the next routine starts at PASSIVE_LEVEL.
void RunWorker() {
  ThreadState& self = Self();
  self.role = "worker thread";
  DispatcherGuard lock(DispatcherLock());
  MarkOwned(self);
  gWorker = &self;
  for (;;) {
    while (gWork.queue.empty()) {
      gWorkDone.WakeLocked();
      MarkBlocked(self);
      gWorkCv.wait(lock);
    }
    MarkRunnable(self);
    auto fn = std::move(gWork.queue.front());
    gWork.queue.pop_front();
    ++gWork.running;
    lock.unlock();
    fn();
    if (self.irql != PASSIVE_LEVEL) Violation("a work routine returned at IRQL %u", self.irql);
    ReportLocksHeld(self, "a work routine returned");
    self.irql = PASSIVE_LEVEL;
    lock.lock();
    --gWork.running;
    // Idle accounting is re-evaluated once running drops, since WorkPendingLocked may now be
    // false.
    NotifyIdleChange();
  }
}

// The worker starts lazily on the first enqueue; the static flag is only touched with the
// dispatcher lock held. Holdable work is diverted while gWork.hold is set. Otherwise the worker is
// marked runnable before the notify, so it counts as running before it wakes.
void EnqueueLocked(std::function<void()> fn, bool holdable) {
  static bool started = false;
  if (!started) {
    started = true;
    std::thread(RunWorker).detach();
  }
  if (holdable && gWork.hold) {
    gWork.held.push_back(std::move(fn));
    return;
  }
  gWork.queue.push_back(std::move(fn));
  if (gWorker) MarkRunnable(*gWorker);
  gWorkCv.notify_one();
}

// Takes over the running count that PreCountOwned reserved at creation and runs the routine. Then,
// under the lock, it marks the thread finished and ended, signals its object and drops the live
// count. The final dereference releases the reference PsCreateSystemThread took for the running
// thread.
void ThreadEntry(SystemThread* thread) {
  ThreadState& self = Self();
  self.role = "system thread";
  {
    DispatcherGuard lock(DispatcherLock());
    AdoptOwned(self);  // counted as running since its creation
  }
  self.threadObject = &thread->object;
  self.process = platform::SystemProcess();
  try {
    thread->routine(thread->context);
  } catch (const ThreadExit&) {}
  ReportThreadEnd(self, "a system thread ended");
  {
    DispatcherGuard lock(DispatcherLock());
    thread->finished = true;
    thread->os->ended = true;
    SignalThreadObjectLocked(&thread->object);
    --gWork.liveThreads;
    gThreadsDone.WakeLocked();
  }
  ObfDereferenceObject(&thread->object);  // the running thread's own reference
}

// Clears queued and held work and deletes every work item still allocated; running system threads
// and the worker are left as they are.
void ResetThreads() {
  DispatcherGuard lock(DispatcherLock());
  gWork.queue.clear();
  gWork.held.clear();
  gWork.hold = false;
  for (WorkItem* item : gWork.items) delete item;
  gWork.items.clear();
}

// A system thread still on its way out (its thread-local destructors, its stack) holds memory
// of a run that is over: a leak check then reports it, and the run's allocations and frees do
// not match. Joining the ended ones lets none outlive the balances of its run.
void JoinEndedThreads() {
  // Entries are moved out under the lock and joined after it is released, so waiting on a thread's
  // last steps never holds up other dispatcher users.
  std::list<OsThread> ended;
  {
    DispatcherGuard lock(DispatcherLock());
    for (auto it = gOsThreads.begin(); it != gOsThreads.end();) {
      auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), gOsThreads, it);
      it = next;
    }
  }
  for (OsThread& os : ended) os.thread.join();
}

// Joins ended threads first, so their memory is gone before the checks, then reports held work
// never pumped, work items never freed and system threads still running.
void CheckThreads(std::vector<std::string>& problems) {
  JoinEndedThreads();
  DispatcherGuard lock(DispatcherLock());
  if (!gWork.held.empty()) problems.push_back(Format("%zu work item(s) held and never pumped", gWork.held.size()));
  size_t queued = 0;
  for (WorkItem* item : gWork.items) queued += item->queued;
  if (!gWork.items.empty())
    problems.push_back(Format("%zu work item(s) not freed (%zu still queued)", gWork.items.size(), queued));
  if (gWork.liveThreads) problems.push_back(Format("%d system thread(s) still running", gWork.liveThreads));
}

const bool gRegistered = RegisterModule({"threads", ResetThreads, CheckThreads});

}  // namespace

// Held work does not count as pending.
bool WorkPendingLocked() { return !gWork.queue.empty() || gWork.running > 0; }

// Not holdable, so system work bypasses HoldWorkItems.
void PostSystemWork(std::function<void()> fn) {
  DispatcherGuard lock(DispatcherLock());
  EnqueueLocked(std::move(fn), false);
}

}  // namespace platform::detail

using namespace platform::detail;

// Builds the record with two references, for the handle and for the running thread, and inserts a
// handle with no owning process. It counts the thread as running before the OS thread starts, so
// idle accounting sees no gap before ThreadEntry adopts that count. On an injected Thread fault
// nothing is created.
NTSTATUS PsCreateSystemThread(PHANDLE threadHandle, ULONG desiredAccess, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID,
                              PKSTART_ROUTINE startRoutine, PVOID startContext) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
  if (ShouldFail(platform::Fault::Thread)) return STATUS_INSUFFICIENT_RESOURCES;
  auto* thread = new SystemThread{};
  InitialiseThreadObject(&thread->object);
  thread->object.LayerState = thread;
  thread->routine = startRoutine;
  thread->context = startContext;
  // Two references: the handle's and the running thread's.
  TrackObject(&thread->object, ObjectKind::Thread, [thread] { delete thread; });
  ObfReferenceObject(&thread->object);
  *threadHandle = InsertHandle(nullptr, &thread->object, ObjectKind::Thread, desiredAccess);
  DispatcherGuard lock(DispatcherLock());
  ++gWork.liveThreads;
  PreCountOwned();
  // std::list keeps the entry in place, so this pointer stays valid until JoinEndedThreads splices
  // the entry out and joins it.
  thread->os = &gOsThreads.emplace_back();
  thread->os->thread = std::thread(ThreadEntry, thread);  // it starts by taking the lock
  return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS) {
  // The violation is reported, but the exception is thrown either way.
  if (!Self().threadObject) Violation("PsTerminateSystemThread outside a system thread");
  throw ThreadExit{};
}

// Layer-created threads get their real KTHREAD; any other thread gets a pointer to its own state
// record, distinct for each thread.
PKTHREAD KeGetCurrentThread() {
  ThreadState& self = Self();
  if (self.threadObject) return self.threadObject;
  // Threads the layer did not create are identified by their state record.
  return reinterpret_cast<PKTHREAD>(&self);
}

// Only tracked thread objects are accepted; the old priority is returned and the new one stored as
// given, with no range check.
KPRIORITY KeSetPriorityThread(PKTHREAD thread, KPRIORITY priority) {
  ObjectKind kind;
  if (!IsTrackedObject(thread, &kind) || kind != ObjectKind::Thread) {
    Violation("KeSetPriorityThread on %p, which is not a system thread", (void*)thread);
    return 0;
  }
  auto* record = static_cast<SystemThread*>(thread->LayerState);
  KPRIORITY old = record->priority;
  record->priority = priority;
  return old;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD thread) {
  ObjectKind kind;
  // Untracked pointers read as priority 0, without a violation.
  if (!IsTrackedObject(thread, &kind) || kind != ObjectKind::Thread) return 0;
  return static_cast<SystemThread*>(thread->LayerState)->priority;
}

// ---------------------------------------------------------------------------------------------
// Work items
struct _IO_WORKITEM : WorkItem {};

// Returns null on an injected WorkItem fault; otherwise the item is registered in gWork.items,
// which the queue and free calls check.
PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT deviceObject) {
  if (ShouldFail(platform::Fault::WorkItem)) return nullptr;
  auto* item = new _IO_WORKITEM{};
  item->device = deviceObject;
  DispatcherGuard lock(DispatcherLock());
  gWork.items.insert(item);
  return item;
}

// Validates the item, records routine and context, and references the device with the dispatcher
// lock released around that call; the queued function drops the reference after the routine. Items
// are holdable, so HoldWorkItems defers them.
void IoQueueWorkItem(PIO_WORKITEM ioWorkItem, PIO_WORKITEM_ROUTINE workerRoutine, WORK_QUEUE_TYPE, PVOID context) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoQueueWorkItem");
  DispatcherGuard lock(DispatcherLock());
  if (!gWork.items.count(ioWorkItem)) {
    // Each violation is reported only after the lock is released.
    lock.unlock();
    Violation("IoQueueWorkItem on %p, which is not an allocated work item", (void*)ioWorkItem);
    return;
  }
  if (ioWorkItem->queued) {
    lock.unlock();
    Violation("IoQueueWorkItem on work item %p that is already queued", (void*)ioWorkItem);
    return;
  }
  ioWorkItem->queued = true;
  ioWorkItem->routine = workerRoutine;
  ioWorkItem->context = context;
  PDEVICE_OBJECT device = ioWorkItem->device;
  lock.unlock();
  ObfReferenceObject(device);
  lock.lock();
  EnqueueLocked(
      [ioWorkItem, device] {
        PIO_WORKITEM_ROUTINE routine;
        PVOID ctx;
        {
          DispatcherGuard inner(DispatcherLock());
          routine = ioWorkItem->routine;
          ctx = ioWorkItem->context;
          ioWorkItem->queued = false;  // the routine may queue or free it again
        }
        routine(device, ctx);
        ObfDereferenceObject(device);
      },
      true);
}

// Freeing an unknown or still-queued item is reported and leaves the item alone; otherwise it is
// unregistered and deleted.
void IoFreeWorkItem(PIO_WORKITEM ioWorkItem) {
  DispatcherGuard lock(DispatcherLock());
  if (!gWork.items.count(ioWorkItem)) {
    lock.unlock();
    Violation("IoFreeWorkItem on %p, which is not an allocated work item", (void*)ioWorkItem);
    return;
  }
  if (ioWorkItem->queued) {
    lock.unlock();
    Violation("IoFreeWorkItem on work item %p that is still queued", (void*)ioWorkItem);
    return;
  }
  gWork.items.erase(ioWorkItem);
  delete ioWorkItem;
}

namespace platform {

// Affects only work queued from now on; functions already in the ready queue still run.
void HoldWorkItems(bool hold) {
  DispatcherGuard lock(DispatcherLock());
  gWork.hold = hold;
}

// Moves every held function to the ready queue, clearing hold for each enqueue so none is diverted
// back, then restores the setting. It waits until the queue is empty and no routine runs, and
// returns how many were pumped. Work that pumped routines queue while hold is set lands in held
// again and is not counted.
size_t PumpWorkItems() {
  DispatcherGuard lock(DispatcherLock());
  size_t count = gWork.held.size();
  while (!gWork.held.empty()) {
    auto fn = std::move(gWork.held.front());
    gWork.held.pop_front();
    bool hold = gWork.hold;
    gWork.hold = false;
    EnqueueLocked(std::move(fn), false);
    gWork.hold = hold;
  }
  gWorkDone.WaitLocked(lock, [] { return gWork.queue.empty() && gWork.running == 0; });
  return count;
}

}  // namespace platform
