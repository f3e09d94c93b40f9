// Dispatcher objects, waits, the clock, timers and DPCs. One lock guards every signal state
// and wait; virtual time moves only when a test advances it or every layer thread waits.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <iterator>
#include <map>
#include <thread>

#include "Sched.h"

namespace platform::detail {

// Header type codes written by the initialisers below and read by Signalled, Consume, KindName,
// OwnerGone, WantOf and HeldByOneOf; only these six values are ever stored by this file.
enum : UCHAR {
  kTypeNotificationEvent = 0,
  kTypeSynchronizationEvent = 1,
  kTypeMutex = 2,
  kTypeThread = 6,
  kTypeNotificationTimer = 8,
  kTypeSynchronizationTimer = 9,
};
constexpr UCHAR kInitialised = 0x4B;  // marks a header its initialiser has set up

struct Waiter {
  ThreadState* thread = nullptr;
  PVOID objects[THREAD_WAIT_OBJECTS] = {};
  ULONG count = 0;
  WAIT_TYPE type = WaitAny;
  // In 100-ns units on the layer's clock, the same scale as gState.now; kForever means the wait
  // has no time limit.
  LONGLONG deadline = kForever;
  bool done = false;
  bool reportedInCycle = false;  // a cycle of mutex owners it belongs to was reported already
  NTSTATUS result = STATUS_SUCCESS;
  std::condition_variable cv;
};

namespace {

using Clock = std::chrono::steady_clock;
constexpr LONGLONG kSystemTimeBase = 133800000000000000LL;  // a fixed date, 100-ns units since 1601
// How long a wait nothing can end stays so before the verifier reports it: long enough for a
// thread about to make its first call into the layer to be scheduled on a loaded machine.
constexpr int kStuckWaitReportMs = 5000;
// Sentinel for deadlockReported meaning no deadlock has been reported since the last reset.
constexpr uint64_t kNoneReported = ~uint64_t{0};

// due is on the layer's clock in 100-ns units. A periodMs of 0 makes the timer one-shot. dpc may
// be null, in which case only waiters on the timer observe it.
struct TimerEntry {
  LONGLONG due;
  LONG periodMs;
  PKDPC dpc;
};

// All fields are read and written under the dispatcher lock, apart from stuckWaitReportMs. now is
// the layer's clock in 100-ns units. realStart and realOffset let real-time mode continue from the
// virtual time at the switch. timers is keyed by timer address, so setting a timer again replaces
// its entry. dpcsRunning counts routines running with the lock dropped.
struct State {
  ClockMode mode = ClockMode::Virtual;
  bool autoAdvance = true;
  LONGLONG now = 0;
  Clock::time_point realStart = Clock::now();
  LONGLONG realOffset = 0;
  LONGLONG frequency = 10000000;
  std::vector<Waiter*> waiters;
  std::map<PKTIMER, TimerEntry> timers;
  std::deque<PKDPC> dpcQueue;
  int dpcsRunning = 0;
  ULONG timerResolutionRequests = 0;
  std::atomic<int> stuckWaitReportMs{kStuckWaitReportMs};  // read by spinning threads without the lock
  uint64_t deadlockReported = kNoneReported;               // the awakening count at the deadlock last reported
};
State gState;
std::condition_variable& gIdleCv = *new std::condition_variable;   // outlives exit: detached threads wait on it
std::condition_variable& gDpcCv = *new std::condition_variable;    // outlives exit: detached threads wait on it
std::condition_variable& gClockCv = *new std::condition_variable;  // outlives exit: detached threads wait on it
// KeFlushQueuedDpcs waits on this condition, and the DPC thread wakes it each time it finds the
// queue empty. gDpcThread is set by the DPC thread itself once it holds the lock.
Condition& gDpcFlush = *new Condition;
ThreadState* gDpcThread = nullptr;

// realOffset plus the real time since realStart. Example: realOffset 500 and 1 ms elapsed gives
// 1,000,000 ns / 100 = 10,000, so the result is 10,500.
LONGLONG RealNow() {
  return gState.realOffset +
         std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - gState.realStart).count() / 100;
}

// A mutex's owner by thread id (0: none), kept in its header: a record of an ended thread may be
// reused at its address, never its id.
void SetOwnerId(PKMUTEX mutex, uint64_t id) {
  // The id is stored in a pointer-sized slot; 0 means unowned, which is also what InitialiseHeader
  // leaves there.
  mutex->Header.LayerState[0] = reinterpret_cast<PVOID>(static_cast<uintptr_t>(id));
}

uint64_t OwnerId(PKMUTEX mutex) { return reinterpret_cast<uintptr_t>(mutex->Header.LayerState[0]); }

// Each holding of a mutex has its own number, kept beside its owner.
uint64_t gMutexHoldings = 0;
// Pre-increment makes the first holding number 1, so a header cleared by InitialiseHeader (0) is
// never mistaken for a holding. WantOf passes the number on, so two holdings of one mutex can be
// told apart.
void BeginHolding(PKMUTEX mutex) { mutex->Header.LayerState[1] = reinterpret_cast<PVOID>(++gMutexHoldings); }
uint64_t Holding(PKMUTEX mutex) { return reinterpret_cast<uintptr_t>(mutex->Header.LayerState[1]); }

// A mutex also counts as signalled for its current owner, which lets the owner acquire it again
// recursively. Example: owner id 7 with SignalState 0 is signalled for thread 7 and unsignalled
// for every other thread.
bool Signalled(PVOID object, ThreadState* thread) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  if (header->Type == kTypeMutex) {
    auto* mutex = static_cast<PKMUTEX>(object);
    return header->SignalState > 0 || OwnerId(mutex) == thread->id;
  }
  return header->SignalState > 0;
}

// Takes what a satisfied wait obtained. Auto-reset events and synchronization timers drop to 0, so
// only one waiter gets them. Notification events, notification timers and thread objects keep
// their state, so every waiter sees them. A mutex records its owner and recursion count, and
// starts a new holding number only on the first acquisition.
void Consume(PVOID object, ThreadState* thread) {
  auto* header = static_cast<DISPATCHER_HEADER*>(object);
  switch (header->Type) {
    case kTypeSynchronizationEvent:
    case kTypeSynchronizationTimer:
      header->SignalState = 0;
      break;
    case kTypeMutex: {
      auto* mutex = static_cast<PKMUTEX>(object);
      mutex->OwnerThread = thread;
      if (mutex->RecursionCount++ == 0) BeginHolding(mutex);
      SetOwnerId(mutex, thread->id);
      header->SignalState = 0;
      break;
    }
    default:
      break;
  }
}

// For WaitAll, every object is checked before any is consumed, so a partly signalled set takes
// nothing. For WaitAny, the first signalled object in array order wins. Example: objects[2] alone
// signalled gives STATUS_WAIT_0 + 2.
bool TrySatisfy(Waiter& w) {
  if (w.type == WaitAll) {
    for (ULONG i = 0; i < w.count; ++i) {
      if (!Signalled(w.objects[i], w.thread)) return false;
    }
    for (ULONG i = 0; i < w.count; ++i) Consume(w.objects[i], w.thread);
    w.result = STATUS_SUCCESS;
    return true;
  }
  for (ULONG i = 0; i < w.count; ++i) {
    if (Signalled(w.objects[i], w.thread)) {
      Consume(w.objects[i], w.thread);
      w.result = STATUS_WAIT_0 + static_cast<NTSTATUS>(i);
      return true;
    }
  }
  return false;
}

// The thread is counted runnable again under the lock before it wakes, so no scheduler check
// between here and its wakeup sees every thread waiting.
void Finish(Waiter& w, NTSTATUS result) {
  w.done = true;
  w.result = result;
  MarkRunnable(*w.thread);
  w.cv.notify_one();
}

// Waiters are scanned in registration order. When a synchronization event or a free mutex can
// satisfy several waits, the earliest registered one consumes it and the later ones stay blocked.
void SatisfyWaiters() {
  for (Waiter* w : gState.waiters) {
    if (!w->done && TrySatisfy(*w)) Finish(*w, w->result);
  }
}

void StartDpcThreadLocked();

// A DPC already queued is left untouched, keeping its first arguments, and the caller learns this
// through inserted staying false. The DPC thread is started lazily on the first insertion.
void InsertDpcLocked(PKDPC dpc, PVOID arg1, PVOID arg2, bool* inserted) {
  *inserted = false;
  if (dpc->Queued) return;
  dpc->Queued = 1;
  dpc->SystemArgument1 = arg1;
  dpc->SystemArgument2 = arg2;
  gState.dpcQueue.push_back(dpc);
  StartDpcThreadLocked();
  if (gDpcThread) MarkRunnable(*gDpcThread);
  gDpcCv.notify_one();
  *inserted = true;
}

// The timer is signalled before its DPC is queued. The DPC receives the due time, not the current
// time, as its first system argument.
void FireTimer(PKTIMER timer, TimerEntry& entry) {
  timer->Header.SignalState = 1;
  if (entry.dpc) {
    bool inserted;
    InsertDpcLocked(entry.dpc, reinterpret_cast<PVOID>(entry.due), nullptr, &inserted);
  }
}

// Fires every timer due by now and ends every wait whose time is up.
void ExpireLocked() {
  // The iterator is advanced by hand because one-shot timers are erased during the walk.
  for (auto it = gState.timers.begin(); it != gState.timers.end();) {
    PKTIMER timer = it->first;
    TimerEntry& entry = it->second;
    if (entry.due > gState.now) {
      ++it;
      continue;
    }
    FireTimer(timer, entry);
    // A periodic timer is rescheduled one period later. If the clock has jumped past that, it is
    // moved to now plus one period, so it fires once per expiry pass and never builds a backlog.
    // Example: period 10 ms is 100,000 units; due 1,000 with now 500,000 gives 501,000 rather than
    // 101,000.
    if (entry.periodMs > 0) {
      entry.due += static_cast<LONGLONG>(entry.periodMs) * 10000;
      if (entry.due <= gState.now) entry.due = gState.now + static_cast<LONGLONG>(entry.periodMs) * 10000;
      ++it;
    } else {
      timer->Inserted = 0;
      it = gState.timers.erase(it);
    }
  }
  // Timers fire before deadlines are checked. A wait on a timer that falls due at the wait's own
  // deadline therefore ends with the timer's status, not STATUS_TIMEOUT.
  SatisfyWaiters();
  for (Waiter* w : gState.waiters) {
    if (!w->done && w->deadline <= gState.now) Finish(*w, STATUS_TIMEOUT);
  }
}

// A timer is observed if it has a DPC or appears in any registered wait. One that nothing observes
// cannot wake anything, so automatic advancing does not jump to it.
bool TimerHasObserver(PKTIMER timer, const TimerEntry& entry) {
  if (entry.dpc) return true;
  for (Waiter* w : gState.waiters) {
    for (ULONG i = 0; i < w->count; ++i) {
      if (w->objects[i] == timer) return true;
    }
  }
  return false;
}

// The earliest due time among timers and unfinished waits' deadlines, or kForever if there are
// none. With observedOnly set, unobserved timers are ignored.
LONGLONG NextDeadline(bool observedOnly) {
  LONGLONG next = kForever;
  for (auto& [timer, entry] : gState.timers) {
    if (!observedOnly || TimerHasObserver(timer, entry)) next = std::min(next, entry.due);
  }
  for (Waiter* w : gState.waiters) {
    if (!w->done) next = std::min(next, w->deadline);
  }
  return next;
}

// The clock never moves backwards, but expiry runs regardless, which also fires anything already
// due.
void AdvanceToLocked(LONGLONG when) {
  if (when > gState.now) gState.now = when;
  ExpireLocked();
}

// Quiescent: none of the layer's own threads runs and no DPC is due.
bool WaitQuiescentLocked(DispatcherGuard& lock, int limitMs) {
  auto until = Clock::now() + std::chrono::milliseconds(limitMs);
  while (OwnedRunning() > 0 || !gState.dpcQueue.empty() || gState.dpcsRunning || WorkPendingLocked()) {
    if (gIdleCv.wait_until(lock, until) == std::cv_status::timeout) return false;
  }
  return true;
}

// A single detached thread runs DPCs one at a time in queue order. Each DPC's fields are copied
// and Queued is cleared under the lock before the routine runs, so the routine may queue its own
// DPC again. The lock is dropped around the routine so it can call into this file. dpcsRunning
// keeps flushes and quiescence checks from treating the system as idle mid-routine.
void RunDpcThread() {
  ThreadState& self = Self();
  self.role = "DPC thread";
  DispatcherGuard lock(DispatcherLock());
  MarkOwned(self);
  gDpcThread = &self;
  for (;;) {
    while (gState.dpcQueue.empty()) {
      // Flush waiters are woken every time the queue runs dry; they also require dpcsRunning to be
      // 0 before returning.
      gDpcFlush.WakeLocked();
      // Blocking may be what lets virtual time move, and a timer it fires queues its DPC here.
      MarkBlocked(self);
      if (gState.dpcQueue.empty()) gDpcCv.wait(lock);
    }
    MarkRunnable(self);
    PKDPC dpc = gState.dpcQueue.front();
    gState.dpcQueue.pop_front();
    dpc->Queued = 0;
    PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID arg1 = dpc->SystemArgument1;
    PVOID arg2 = dpc->SystemArgument2;
    ++gState.dpcsRunning;
    lock.unlock();
    // The routine runs with the thread's IRQL and floor at DISPATCH_LEVEL. Both are reset to
    // PASSIVE_LEVEL only after the IRQL and held-lock checks.
    self.irql = DISPATCH_LEVEL;
    self.floor = DISPATCH_LEVEL;
    routine(dpc, context, arg1, arg2);
    if (self.irql != DISPATCH_LEVEL) Violation("a DPC routine returned at IRQL %u", self.irql);
    ReportLocksHeld(self, "a DPC routine returned");
    self.floor = PASSIVE_LEVEL;
    self.irql = PASSIVE_LEVEL;
    lock.lock();
    --gState.dpcsRunning;
    // Signalled after the decrement so that AdvanceClock and WaitUntilIdle recheck with the
    // routine counted as finished.
    NotifyIdleChange();
  }
}

// The flag is read and set under the dispatcher lock the callers hold. The thread is detached,
// never joined, and ResetDispatcher does not stop it.
void StartDpcThreadLocked() {
  static bool started = false;
  if (started) return;
  started = true;
  std::thread(RunDpcThread).detach();
}

// Does work only in real-time mode, and otherwise sleeps on gClockCv until SetClockMode notifies
// it. In real time it catches now up, fires what is due, and sleeps until the next deadline or 100
// ms if there is none. Wait and KeSetTimerEx notify gClockCv so an earlier deadline shortens the
// sleep. SetCounted(false) leaves it out of the counts of layer threads.
void RunClockThread() {
  ThreadState& self = Self();
  self.role = "clock thread";
  DispatcherGuard lock(DispatcherLock());
  SetCounted(self, false);
  for (;;) {
    if (gState.mode != ClockMode::RealTime) {
      gClockCv.wait(lock);
      continue;
    }
    gState.now = RealNow();
    ExpireLocked();
    LONGLONG next = NextDeadline(false);
    if (next == kForever) {
      gClockCv.wait_for(lock, std::chrono::milliseconds(100));
    } else {
      LONGLONG delta = std::max<LONGLONG>(next - gState.now, 0);
      // delta is in 100-ns units. Example: a deadline 20,000 units ahead gives a 2,000,000 ns (2
      // ms) sleep; a deadline already past gives 0.
      gClockCv.wait_for(lock, std::chrono::nanoseconds(delta * 100));
    }
  }
}

void StartClockThreadLocked() {
  static bool started = false;
  if (started) return;
  started = true;
  std::thread(RunClockThread).detach();
}

// Compares the marker byte set by InitialiseHeader. It is written only by this file's
// initialisers.
void RequireInitialised(const DISPATCHER_HEADER* header, const char* what, const char* function) {
  if (header->Reserved[0] != kInitialised)
    Violation("%s: %s %p was never initialised", function, what, (const void*)header);
}

const char* KindName(PVOID object) {
  switch (static_cast<DISPATCHER_HEADER*>(object)->Type) {
    case kTypeNotificationEvent:
      return "notification event";
    case kTypeSynchronizationEvent:
      return "synchronization event";
    case kTypeMutex:
      return "mutex";
    case kTypeThread:
      return "thread";
    case kTypeNotificationTimer:
    case kTypeSynchronizationTimer:
      return "timer";
    default:
      return "object";
  }
}

// Each entry starts with a space so the result can follow "on" directly.
std::string ObjectNames(ULONG count, PVOID const* objects) {
  std::string names;
  for (ULONG i = 0; i < count; ++i) names += Format(" %s %p", KindName(objects[i]), objects[i]);
  return names;
}

// One line per unfinished wait: the thread's role and id, the verb, its objects, and whether it
// has no time limit.
std::vector<std::string> DescribeWaitsLocked(const char* verb) {
  std::vector<std::string> lines;
  for (Waiter* w : gState.waiters) {
    if (w->done) continue;
    lines.push_back(Format("%s %llu %s on%s%s", w->thread->role.c_str(), (unsigned long long)w->thread->id, verb,
                           ObjectNames(w->count, w->objects).c_str(),
                           w->deadline == kForever ? " without a time limit" : ""));
  }
  return lines;
}

// A mutex whose owner has ended: only the owner may release it.
bool OwnerGone(PVOID object) {
  if (static_cast<DISPATCHER_HEADER*>(object)->Type != kTypeMutex) return false;
  const uint64_t owner = OwnerId(static_cast<PKMUTEX>(object));
  // Looked up by id, so a new thread whose record reuses an ended owner's address is not taken for
  // the owner.
  return owner != 0 && ThreadEnded(owner);
}

// A WaitAll needs every object, so one mutex with an ended owner is enough. A WaitAny is hopeless
// only if every object is such a mutex. Objects that are not mutexes never count as gone.
bool CanNeverBeSatisfied(const Waiter& w) {
  ULONG gone = 0;
  for (ULONG i = 0; i < w.count; ++i) gone += OwnerGone(w.objects[i]) ? 1 : 0;
  return w.type == WaitAll ? gone > 0 : gone == w.count;
}

// The lock another thread holds that the wait cannot end without: a mutex it waits for alone,
// or one of those it waits for all of. A wait for any of several may end by another's release.
bool WantOf(const Waiter& w, Want* want) {
  for (ULONG i = 0; i < w.count; ++i) {
    if (static_cast<DISPATCHER_HEADER*>(w.objects[i])->Type != kTypeMutex) continue;
    auto* mutex = static_cast<PKMUTEX>(w.objects[i]);
    const uint64_t owner = OwnerId(mutex);
    // Skipped: unowned mutexes, mutexes the waiter already owns (the recursive acquire succeeds),
    // and every mutex in a WaitAny of several objects. The first remaining mutex is the one
    // reported.
    if (owner == 0 || owner == w.thread->id || (w.type == WaitAny && w.count > 1)) continue;
    *want = Want{mutex, "mutex", owner, Holding(mutex)};
    return true;
  }
  return false;
}

bool WaitsUntimed(const Waiter& w) { return !w.done && w.deadline == kForever; }

// A mutex held by another thread whose wait is among those given.
bool HeldByOneOf(PVOID object, const Waiter& w, const std::vector<Waiter*>& waits) {
  if (static_cast<DISPATCHER_HEADER*>(object)->Type != kTypeMutex) return false;
  const uint64_t owner = OwnerId(static_cast<PKMUTEX>(object));
  if (owner == 0 || owner == w.thread->id) return false;
  return std::any_of(waits.begin(), waits.end(), [owner](const Waiter* x) { return x->thread->id == owner; });
}

// The same all/any rule as CanNeverBeSatisfied, but counting mutexes held by threads whose waits
// are in the given set.
bool BlockedWithin(const Waiter& w, const std::vector<Waiter*>& waits) {
  ULONG held = 0;
  for (ULONG i = 0; i < w.count; ++i) held += HeldByOneOf(w.objects[i], w, waits) ? 1 : 0;
  return w.type == WaitAll ? held > 0 : held == w.count;
}

// The untimed waits that wait for mutexes held by one another. Only its owner may release a
// mutex, so none of them can ever end, whatever else runs: timers, DPCs and other threads
// included. Found by dropping, until none is left to drop, every wait that something outside
// the set could still end.
std::vector<Waiter*> MutexOwnerCycleLocked() {
  std::vector<Waiter*> stuck;
  std::copy_if(gState.waiters.begin(), gState.waiters.end(), std::back_inserter(stuck),
               [](const Waiter* x) { return WaitsUntimed(*x); });
  // Example: A holds M1 and waits for M2, B holds M2 and waits for M1, and C waits untimed on an
  // event. The first pass drops C because its event is held by no one. The second pass drops
  // nothing, so {A, B} is returned.
  for (bool dropped = true; dropped && !stuck.empty();) {
    const size_t before = stuck.size();
    // Each pass judges every wait against the set as it stood when the pass began, not one
    // shrinking mid-pass.
    const std::vector<Waiter*> current = stuck;
    stuck.erase(
        std::remove_if(stuck.begin(), stuck.end(), [&current](const Waiter* x) { return !BlockedWithin(*x, current); }),
        stuck.end());
    dropped = stuck.size() != before;
  }
  return stuck;
}

// Nothing is left that could signal: every thread the layer knows waits in it without a time
// limit (none runs or waits outside it), no DPC or work item is due and no timer anyone
// observes is set.
bool NothingCanSignalLocked() {
  return RunningThreads() == 0 && ThreadsOutside() == 0 && gState.dpcQueue.empty() && gState.dpcsRunning == 0 &&
         !WorkPendingLocked() && NextDeadline(true) == kForever;
}

// Watches one wait without a time limit for a state nothing can end. A deadlock is reported once
// it has held, with no thread woken meanwhile, for the report delay (once however many of its
// waits see it); a wait on a mutex whose owner has ended at once.
class StuckWaitWatch {
 public:
  explicit StuckWaitWatch(const char* function) : function_(function) {}

  // Called after each wakeup in Wait's loop, and reports at most once per watch. Timed waits are
  // skipped because their deadline will end them. The causes are tried in order: an ended owner,
  // then a mutex-owner cycle (both reported at once), then the global deadlock, which needs the
  // delay. The lock is released around Violation and retaken before Wait rereads w.
  void Check(DispatcherGuard& lock, const Waiter& w) {
    if (reported_ || w.deadline != kForever) return;
    const char* why = nullptr;
    // Set by another wait's report of the same cycle, so that one cycle produces a single report.
    if (w.reportedInCycle) return;
    if (CanNeverBeSatisfied(w)) {
      why = "the owner of its mutex has ended";
    } else if (InReportedOwnerCycle(w)) {
      why = "it waits in a cycle of threads each holding a mutex another of them waits for (a deadlock)";
    } else if (!Deadlocked()) {
      return;
    } else {
      why = "every thread that could end it waits too (a deadlock)";
    }
    reported_ = true;
    std::string text =
        Format("%s: a wait on%s that nothing can end: %s", function_, ObjectNames(w.count, w.objects).c_str(), why);
    for (const std::string& line : DescribeWaitsLocked("waits")) text += "\n  " + line;
    lock.unlock();
    Violation("%s", text.c_str());
    lock.lock();
  }

 private:
  // Marks the cycle's waits, so that one report stands for all of them.
  static bool InReportedOwnerCycle(const Waiter& w) {
    const std::vector<Waiter*> cycle = MutexOwnerCycleLocked();
    if (std::find(cycle.begin(), cycle.end(), &w) == cycle.end()) return false;
    for (Waiter* x : cycle) x->reportedInCycle = true;
    return true;
  }

  // The clock starts when nothing can signal, and restarts whenever the awakening count changes,
  // that is, whenever any thread was woken. Example: with the default 5000 ms and Wait rechecking
  // every 100 ms, about 50 unchanged checks are needed. deadlockReported is shared, so only the
  // first wait to cross the delay reports; the others mark themselves reported.
  bool Deadlocked() {
    if (!NothingCanSignalLocked()) {
      watching_ = false;
      return false;
    }
    const auto now = Clock::now();
    if (!watching_ || awakenings_ != Awakenings()) {
      watching_ = true;
      awakenings_ = Awakenings();
      since_ = now;
      return false;
    }
    if (now - since_ < std::chrono::milliseconds(gState.stuckWaitReportMs)) return false;
    if (gState.deadlockReported == awakenings_) {
      reported_ = true;  // another of its waits said it
      return false;
    }
    gState.deadlockReported = awakenings_;
    return true;
  }

  const char* function_;
  bool reported_ = false;
  bool watching_ = false;
  uint64_t awakenings_ = 0;
  Clock::time_point since_;
};

// A negative value is a relative interval added to now, and a positive value is an absolute system
// time converted by removing kSystemTimeBase. Example: now 1,000 and -50,000 gives 51,000;
// kSystemTimeBase + 20,000 gives 20,000. Wait handles zero as a poll before calling this.
LONGLONG DeadlineFor(PLARGE_INTEGER timeout) {
  if (!timeout) return kForever;
  if (timeout->QuadPart < 0) return gState.now - timeout->QuadPart;
  return timeout->QuadPart - kSystemTimeBase;
}

// Registered waits and the detached DPC and clock threads are left as they are. The clock returns
// to virtual mode at time 0 with automatic advancing on.
void ResetDispatcher() {
  DispatcherGuard lock(DispatcherLock());
  gState.timers.clear();
  gState.dpcQueue.clear();
  gState.now = 0;
  gState.realStart = Clock::now();
  gState.realOffset = 0;
  gState.frequency = 10000000;
  gState.timerResolutionRequests = 0;
  gState.autoAdvance = true;
  gState.mode = ClockMode::Virtual;
  gState.stuckWaitReportMs = kStuckWaitReportMs;
  gState.deadlockReported = kNoneReported;
}

// Waits up to 1 s for quiescence. Whatever the outcome, it lists leftover timers, queued DPCs,
// unreleased resolution requests and unfinished waits.
void CheckDispatcher(std::vector<std::string>& problems) {
  DispatcherGuard lock(DispatcherLock());
  WaitQuiescentLocked(lock, 1000);
  if (!gState.timers.empty()) problems.push_back(Format("%zu timer(s) still set", gState.timers.size()));
  if (!gState.dpcQueue.empty()) problems.push_back(Format("%zu DPC(s) still queued", gState.dpcQueue.size()));
  if (gState.timerResolutionRequests)
    problems.push_back(Format("%u timer-resolution request(s) not released", gState.timerResolutionRequests));
  for (const std::string& line : DescribeWaitsLocked("still waits")) problems.push_back(line);
}

const bool gRegistered = RegisterModule({"dispatcher", ResetDispatcher, CheckDispatcher});

}  // namespace

void NotifyIdleChange() { gIdleCv.notify_all(); }

int StuckWaitReportMs() { return gState.stuckWaitReportMs; }

// Runs with the dispatcher lock held. It repeatedly jumps virtual time to the next observed
// deadline while no thread runs and nothing is queued. It stops once a jump makes a thread
// runnable through Finish, queues a DPC, or leaves no observed deadline. Example: observed
// deadlines at 10,000 and 30,000 that each only fire timers nobody waits on are both passed in one
// call.
void OnEveryThreadWaiting() {
  if (gState.mode != ClockMode::Virtual || !gState.autoAdvance) return;
  while (RunningThreads() == 0 && gState.dpcQueue.empty() && !WorkPendingLocked()) {
    LONGLONG next = NextDeadline(true);
    if (next == kForever) return;
    AdvanceToLocked(next);
  }
}

LONGLONG NowLocked() {
  // In real time, now moves only forward, even if a virtual value set before the switch is ahead.
  if (gState.mode == ClockMode::RealTime) gState.now = std::max(gState.now, RealNow());
  return gState.now;
}

void SignalChangedLocked() { SatisfyWaiters(); }

// The thread registers in waiting_ so WakeLocked can mark it runnable before it reacquires the
// lock. The 200 ms timed wait makes it recheck ready() even without a wake.
void Condition::WaitLocked(DispatcherGuard& lock, const std::function<bool()>& ready) {
  ThreadState& self = Self();
  while (!ready()) {
    waiting_.push_back(&self);
    MarkBlocked(self);  // may move virtual time, and with it make ready() true
    if (!ready()) cv_.wait_for(lock, std::chrono::milliseconds(200));
    waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), &self), waiting_.end());
    MarkRunnable(self);
  }
}

// Every waiter is marked runnable under the lock before notify_all, so the running count includes
// them even before they resume.
void Condition::WakeLocked() {
  for (ThreadState* t : waiting_) MarkRunnable(*t);
  cv_.notify_all();
}

// A wait that has not ended yet: what it wants, judged on the layer's clock (the lock is
// dropped meanwhile, as a report may follow).
void NoteWaitWant(DispatcherGuard& lock, const Waiter& w, Wanting how, LONGLONG since, const char* function) {
  // A wait that WantOf finds no mutex held by another thread in notes nothing.
  Want want;
  if (!WantOf(w, &want)) return;
  const LONGLONG now = NowLocked();
  lock.unlock();
  NoteWant(*w.thread, want, how, since, now, function);
  lock.lock();
}

// Flow: check IRQL (a zero timeout may poll at DISPATCH_LEVEL, a real wait needs APC_LEVEL or
// below and no spin lock), copy and check the objects, then try to satisfy at once. A poll or an
// already-passed deadline returns STATUS_TIMEOUT without registering. Otherwise it registers,
// blocks, and rechecks on a short timer until Finish sets done.
NTSTATUS Wait(ULONG count, PVOID* objects, WAIT_TYPE type, PLARGE_INTEGER timeout, const char* function) {
  ThreadState& self = Self();
  bool poll = timeout && timeout->QuadPart == 0;
  if (poll) {
    RequireIrqlAtMost(DISPATCH_LEVEL, function);
  } else {
    RequireIrqlAtMost(APC_LEVEL, function);
    RequireNoSpinLock(function);
  }
  Waiter w;
  w.thread = &self;
  w.count = count;
  w.type = type;
  for (ULONG i = 0; i < count; ++i) {
    w.objects[i] = objects[i];
    RequireInitialised(static_cast<DISPATCHER_HEADER*>(objects[i]), KindName(objects[i]), function);
  }
  DispatcherGuard lock(DispatcherLock());
  // Brings now up to real time first so the immediate try and the deadline use the current time.
  NowLocked();
  if (TrySatisfy(w)) return w.result;
  const LONGLONG since = gState.now;
  if (poll) {
    NoteWaitWant(lock, w, Wanting::Polled, since, function);
    return STATUS_TIMEOUT;
  }
  w.deadline = DeadlineFor(timeout);
  // Example: an absolute time earlier than now times out here without registering.
  if (w.deadline <= gState.now) return STATUS_TIMEOUT;
  gState.waiters.push_back(&w);
  self.waiter = &w;
  if (gState.mode == ClockMode::RealTime) gClockCv.notify_all();
  const Wanting waiting = w.deadline == kForever ? Wanting::WaitingUntimed : Wanting::StillWaiting;
  NoteWaitWant(lock, w, waiting, since, function);
  if (!w.done) MarkBlocked(self);  // it may have ended while the lock was dropped
  StuckWaitWatch watch(function);
  while (!w.done) {
    // Wakes every 5 ms in real time to run expiry itself, and every 100 ms otherwise for
    // stuck-wait checks and want notes.
    w.cv.wait_for(lock, std::chrono::milliseconds(gState.mode == ClockMode::RealTime ? 5 : 100));
    if (w.done) break;
    if (gState.mode == ClockMode::RealTime) {
      NowLocked();
      ExpireLocked();
    }
    watch.Check(lock, w);
    if (!w.done) NoteWaitWant(lock, w, waiting, since, function);
  }
  // The Waiter lives on this stack, so it must leave the shared list before the function returns.
  gState.waiters.erase(std::remove(gState.waiters.begin(), gState.waiters.end(), &w), gState.waiters.end());
  self.waiter = nullptr;
  MarkRunnable(self);
  // A timed-out wait is noted once more as Polled, the same as a zero-timeout miss.
  if (w.result == STATUS_TIMEOUT) NoteWaitWant(lock, w, Wanting::Polled, since, function);
  return w.result;
}

// Clearing LayerState leaves a mutex with owner 0 and holding 0.
void InitialiseHeader(DISPATCHER_HEADER* header, UCHAR type, LONG state) {
  header->Type = type;
  header->Reserved[0] = kInitialised;
  header->SignalState = state;
  header->LayerState[0] = header->LayerState[1] = nullptr;
}

// Nothing in this file resets a thread object's state afterwards, so every later wait on it
// succeeds.
void SignalThreadObjectLocked(PKTHREAD thread) {
  thread->Header.SignalState = 1;
  SatisfyWaiters();
}

void InitialiseThreadObject(PKTHREAD thread) { InitialiseHeader(&thread->Header, kTypeThread, 0); }

bool InsertDpc(PKDPC dpc, PVOID arg1, PVOID arg2) {
  DispatcherGuard lock(DispatcherLock());
  bool inserted;
  InsertDpcLocked(dpc, arg1, arg2, &inserted);
  return inserted;
}

}  // namespace platform::detail

using namespace platform::detail;
using platform::ClockMode;

// ---------------------------------------------------------------------------------------------
// Events and mutexes
void KeInitializeEvent(PRKEVENT event, EVENT_TYPE type, BOOLEAN state) {
  // A TRUE initial state becomes SignalState 1. Reinitialising takes the lock so it does not race
  // a waiter's check.
  DispatcherGuard lock(DispatcherLock());
  InitialiseHeader(&event->Header, type == NotificationEvent ? kTypeNotificationEvent : kTypeSynchronizationEvent,
                   state ? 1 : 0);
}

// Returns the state before the set. Setting a notification event satisfies every wait on it. A
// synchronization event satisfies the earliest registered waiter and drops back to 0.
LONG KeSetEvent(PRKEVENT event, KPRIORITY, BOOLEAN) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
  RequireInitialised(&event->Header, "event", "KeSetEvent");
  DispatcherGuard lock(DispatcherLock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 1;
  SatisfyWaiters();
  return previous;
}

// Only waits need waking on a signal; dropping to 0 cannot satisfy any, so no waiter scan follows.
void KeClearEvent(PRKEVENT event) {
  RequireInitialised(&event->Header, "event", "KeClearEvent");
  DispatcherGuard lock(DispatcherLock());
  event->Header.SignalState = 0;
}

LONG KeResetEvent(PRKEVENT event) {
  RequireInitialised(&event->Header, "event", "KeResetEvent");
  DispatcherGuard lock(DispatcherLock());
  LONG previous = event->Header.SignalState;
  event->Header.SignalState = 0;
  return previous;
}

LONG KeReadStateEvent(PRKEVENT event) {
  DispatcherGuard lock(DispatcherLock());
  return event->Header.SignalState;
}

void KeInitializeMutex(PRKMUTEX mutex, ULONG level) {
  ForgetLock(mutex);
  DispatcherGuard lock(DispatcherLock());
  // Initial state 1 means free; owner and holding are 0 from InitialiseHeader.
  InitialiseHeader(&mutex->Header, kTypeMutex, 1);
  mutex->OwnerThread = nullptr;
  mutex->RecursionCount = 0;
  mutex->Level = level;
}

// Only the owner, matched by id, may release. Each acquisition, recursive ones included, needs its
// own release. At count 0 the mutex becomes free, is reported released with the lock dropped, and
// waiters are rescanned after the lock is retaken.
LONG KeReleaseMutex(PRKMUTEX mutex, BOOLEAN) {
  RequireInitialised(&mutex->Header, "mutex", "KeReleaseMutex");
  ThreadState& self = Self();
  DispatcherGuard lock(DispatcherLock());
  if (OwnerId(mutex) != self.id) {
    lock.unlock();
    Violation("KeReleaseMutex of mutex %p by a thread that does not own it", (void*)mutex);
    return 0;
  }
  LONG previous = mutex->Header.SignalState;
  if (--mutex->RecursionCount == 0) {
    mutex->OwnerThread = nullptr;
    SetOwnerId(mutex, 0);
    mutex->Header.SignalState = 1;
    lock.unlock();
    NoteLockReleased(self, mutex);
    lock.lock();
    SatisfyWaiters();
  }
  return previous;
}

LONG KeReadStateMutex(PRKMUTEX mutex) {
  DispatcherGuard lock(DispatcherLock());
  return mutex->Header.SignalState;
}

// Works out which mutexes this wait acquired: all of them for a full success, or the one at the
// returned index. Only a first acquisition (RecursionCount 1) is noted, so a recursive reacquire
// is not noted twice.
static void NoteMutexAcquisitions(ULONG count, PVOID* objects, NTSTATUS status) {
  ThreadState& self = Self();
  for (ULONG i = 0; i < count; ++i) {
    auto* header = static_cast<DISPATCHER_HEADER*>(objects[i]);
    bool acquired = status == STATUS_SUCCESS ? true : (status == STATUS_WAIT_0 + (NTSTATUS)i);
    if (header->Type != kTypeMutex || !acquired) continue;
    if (static_cast<PKMUTEX>(objects[i])->RecursionCount == 1) NoteLockAcquired(self, objects[i], "mutex");
  }
}

NTSTATUS KeWaitForSingleObject(PVOID object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER timeout) {
  NTSTATUS status = Wait(1, &object, WaitAny, timeout, "KeWaitForSingleObject");
  NoteMutexAcquisitions(1, &object, status);
  return status;
}

NTSTATUS KeWaitForMultipleObjects(ULONG count, PVOID object[], WAIT_TYPE waitType, KWAIT_REASON, KPROCESSOR_MODE,
                                  BOOLEAN, PLARGE_INTEGER timeout, PKWAIT_BLOCK waitBlockArray) {
  // Zero objects or more than THREAD_WAIT_OBJECTS is rejected before Wait copies the array into
  // its fixed-size Waiter.
  if (count == 0 || (count > THREAD_WAIT_OBJECTS && !waitBlockArray) || count > THREAD_WAIT_OBJECTS) {
    Violation("KeWaitForMultipleObjects with %u objects", count);
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = Wait(count, object, waitType, timeout, "KeWaitForMultipleObjects");
  NoteMutexAcquisitions(count, object, status);
  return status;
}

// ---------------------------------------------------------------------------------------------
// DPCs and timers
void KeInitializeDpc(PRKDPC dpc, PKDEFERRED_ROUTINE deferredRoutine, PVOID deferredContext) {
  // Zeroing clears Queued and the system arguments before the routine and context are stored.
  std::memset(dpc, 0, sizeof(*dpc));
  dpc->DeferredRoutine = deferredRoutine;
  dpc->DeferredContext = deferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC dpc, PVOID systemArgument1, PVOID systemArgument2) {
  return InsertDpc(dpc, systemArgument1, systemArgument2) ? TRUE : FALSE;
}

// Only a DPC still in the queue can be removed; one already taken by the DPC thread has Queued
// cleared and is not found.
BOOLEAN KeRemoveQueueDpc(PRKDPC dpc) {
  DispatcherGuard lock(DispatcherLock());
  auto it = std::find(gState.dpcQueue.begin(), gState.dpcQueue.end(), dpc);
  if (it == gState.dpcQueue.end()) return FALSE;
  gState.dpcQueue.erase(it);
  dpc->Queued = 0;
  NotifyIdleChange();
  return TRUE;
}

void KeFlushQueuedDpcs() {
  RequireIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
  // The DPC thread waiting for its own queue to drain could never return.
  if (gDpcThread == &Self()) {
    Violation("KeFlushQueuedDpcs called from a DPC");
    return;
  }
  DispatcherGuard lock(DispatcherLock());
  gDpcFlush.WaitLocked(lock, [] { return gState.dpcQueue.empty() && gState.dpcsRunning == 0; });
}

void KeInitializeTimer(PKTIMER timer) { KeInitializeTimerEx(timer, NotificationTimer); }

void KeInitializeTimerEx(PKTIMER timer, TIMER_TYPE type) {
  DispatcherGuard lock(DispatcherLock());
  // Dropping any entry first means reinitialising a set timer also cancels it.
  gState.timers.erase(timer);
  InitialiseHeader(&timer->Header, type == NotificationTimer ? kTypeNotificationTimer : kTypeSynchronizationTimer, 0);
  timer->DueTime = 0;
  timer->Period = 0;
  timer->Inserted = 0;
  timer->Dpc = nullptr;
}

BOOLEAN KeSetTimer(PKTIMER timer, LARGE_INTEGER dueTime, PKDPC dpc) { return KeSetTimerEx(timer, dueTime, 0, dpc); }

// Any existing setting is replaced and the state cleared. A due time in the past is clamped to now
// and fires within this call, queuing its DPC. Example: relative -10,000 with now 0 is due at
// 10,000, which is 1 ms. Returns whether the timer was set before.
BOOLEAN KeSetTimerEx(PKTIMER timer, LARGE_INTEGER dueTime, LONG periodMs, PKDPC dpc) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
  RequireInitialised(&timer->Header, "timer", "KeSetTimerEx");
  if (periodMs < 0) Violation("KeSetTimerEx with a negative period %d", periodMs);
  DispatcherGuard lock(DispatcherLock());
  NowLocked();
  bool wasSet = gState.timers.erase(timer) > 0;
  timer->Header.SignalState = 0;
  LONGLONG due = DeadlineFor(&dueTime);
  if (due < gState.now) due = gState.now;
  gState.timers[timer] = TimerEntry{due, std::max<LONG>(periodMs, 0), dpc};
  timer->DueTime = static_cast<ULONGLONG>(due);
  timer->Period = periodMs;
  timer->Dpc = dpc;
  timer->Inserted = 1;
  if (gState.mode == ClockMode::RealTime) gClockCv.notify_all();
  if (due <= gState.now) ExpireLocked();
  return wasSet ? TRUE : FALSE;
}

// The signal state and any DPC already queued from an earlier firing are left as they are.
BOOLEAN KeCancelTimer(PKTIMER timer) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
  DispatcherGuard lock(DispatcherLock());
  bool wasSet = gState.timers.erase(timer) > 0;
  timer->Inserted = 0;
  return wasSet ? TRUE : FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER timer) {
  DispatcherGuard lock(DispatcherLock());
  return timer->Header.SignalState ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Delays and clocks
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER interval) {
  RequireIrqlAtMost(APC_LEVEL, "KeDelayExecutionThread");
  RequireNoSpinLock("KeDelayExecutionThread");
  // A private notification event nobody sets: the wait ends on the clock alone.
  KEVENT never;
  KeInitializeEvent(&never, NotificationEvent, FALSE);
  // A zero interval becomes -1 (100 ns ahead) so Wait blocks until the clock moves instead of
  // treating it as a poll. The wait's status is discarded and success is always returned.
  LARGE_INTEGER timeout = *interval;
  if (timeout.QuadPart == 0) timeout.QuadPart = -1;
  PVOID objects[1] = {&never};
  Wait(1, objects, WaitAny, &timeout, "KeDelayExecutionThread");
  return STATUS_SUCCESS;
}

void KeStallExecutionProcessor(ULONG microseconds) {
  DispatcherGuard lock(DispatcherLock());
  if (gState.mode == ClockMode::Virtual) {
    // Virtual time moves by the stall itself, firing whatever falls due in this call. Example: 50
    // µs advances now by 500 units.
    AdvanceToLocked(gState.now + static_cast<LONGLONG>(microseconds) * 10);
  } else {
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
  }
}

void KeQuerySystemTimeFunction(PLARGE_INTEGER currentTime) {
  DispatcherGuard lock(DispatcherLock());
  currentTime->QuadPart = kSystemTimeBase + NowLocked();
}

void KeQueryTickCount(PLARGE_INTEGER tickCount) {
  DispatcherGuard lock(DispatcherLock());
  // One tick is 156,250 units, the value KeQueryTimeIncrement returns. Example: now 312,500 gives
  // tick count 2.
  tickCount->QuadPart = NowLocked() / 156250;
}

ULONG KeQueryTimeIncrement() { return 156250; }

ULONGLONG KeQueryInterruptTime() {
  DispatcherGuard lock(DispatcherLock());
  return static_cast<ULONGLONG>(NowLocked());
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER performanceFrequency) {
  DispatcherGuard lock(DispatcherLock());
  LONGLONG now = NowLocked();
  LARGE_INTEGER counter;
  // now is in 100-ns units; scale without overflow for any realistic run length.
  counter.QuadPart = static_cast<LONGLONG>((static_cast<__int128>(now) * gState.frequency) / 10000000);
  if (performanceFrequency) performanceFrequency->QuadPart = gState.frequency;
  return counter;
}

// A request is counted and reported back as at least 5000 units. A release must match an earlier
// request, and CheckDispatcher lists any left unmatched.
ULONG ExSetTimerResolution(ULONG desiredTime, BOOLEAN setResolution) {
  DispatcherGuard lock(DispatcherLock());
  if (setResolution) {
    ++gState.timerResolutionRequests;
    return desiredTime < 5000 ? 5000 : desiredTime;
  }
  if (gState.timerResolutionRequests == 0) {
    lock.unlock();
    Violation("ExSetTimerResolution release without a matching request");
    return 156250;
  }
  --gState.timerResolutionRequests;
  return 156250;
}

// ---------------------------------------------------------------------------------------------
// The layer's own clock control
namespace platform {

// Switching to real time continues from the current now and starts the clock thread on first use.
// Switching back leaves now at the value it last had.
void SetClockMode(ClockMode mode) {
  DispatcherGuard lock(DispatcherLock());
  if (mode == ClockMode::RealTime) {
    gState.realStart = Clock::now();
    gState.realOffset = gState.now;
    StartClockThreadLocked();
  }
  gState.mode = mode;
  gClockCv.notify_all();
}

ClockMode GetClockMode() {
  DispatcherGuard lock(DispatcherLock());
  return gState.mode;
}

LONGLONG Now() {
  DispatcherGuard lock(DispatcherLock());
  return NowLocked();
}

// Steps through every deadline up to the target in order, waiting for quiescence before each step,
// so whatever one deadline wakes can run and set new timers before the next. Example: now 0,
// target 30,000 and timers at 10,000 and 20,000 give three steps. Unobserved timers fire at their
// times too. A quiescence timeout is reported and the advance continues.
void AdvanceClock(LONGLONG hundredNanoseconds) {
  if (hundredNanoseconds < 0) {
    Violation("AdvanceClock by a negative time");
    return;
  }
  DispatcherGuard lock(DispatcherLock());
  if (gState.mode != ClockMode::Virtual) {
    lock.unlock();
    Violation("AdvanceClock needs the virtual clock");
    return;
  }
  LONGLONG target = gState.now + hundredNanoseconds;
  for (;;) {
    if (!WaitQuiescentLocked(lock, 5000)) {
      lock.unlock();
      Violation("AdvanceClock: layer threads kept running for 5 s without waiting");
      lock.lock();
    }
    LONGLONG next = NextDeadline(false);
    if (next > target) break;
    AdvanceToLocked(next);
  }
  AdvanceToLocked(target);
  WaitQuiescentLocked(lock, 5000);
}

// Runs work on a helper thread and advances virtual time by 1 ms each time that thread blocks,
// until the work finishes. In other clock modes, work simply runs on the caller's thread.
void RunWhileTimeMoves(const std::function<void()>& work) {
  if (GetClockMode() != ClockMode::Virtual) {
    work();
    return;
  }
  ThreadState* helper = nullptr;
  bool done = false;
  std::thread worker([&] {
    ThreadState& self = Self();
    {
      DispatcherGuard lock(DispatcherLock());
      helper = &self;
    }
    work();
    DispatcherGuard lock(DispatcherLock());
    done = true;
    NotifyIdleChange();
  });
  for (;;) {
    {
      DispatcherGuard lock(DispatcherLock());
      // helper is read under the lock; the condition is rechecked on each NotifyIdleChange.
      gIdleCv.wait(lock, [&] { return done || (helper != nullptr && helper->blocked); });
      if (done) break;
    }
    AdvanceClock(10000);
  }
  worker.join();
}

std::vector<std::string> DescribeWaits() {
  DispatcherGuard lock(DispatcherLock());
  return DescribeWaitsLocked("waits");
}

void SetStuckWaitReportMs(int ms) {
  DispatcherGuard lock(DispatcherLock());
  // A non-positive value restores the default.
  gState.stuckWaitReportMs = ms > 0 ? ms : kStuckWaitReportMs;
}

// While the scope is open, the thread counts as blocked, so virtual time may move. Being marked
// outside keeps NothingCanSignalLocked false, so no deadlock is reported while it might still
// signal from outside.
ScopedExternalWait::ScopedExternalWait() {
  DispatcherGuard lock(DispatcherLock());
  MarkOutside(Self(), true);
  MarkBlocked(Self());
}

ScopedExternalWait::~ScopedExternalWait() {
  DispatcherGuard lock(DispatcherLock());
  MarkOutside(Self(), false);
  MarkRunnable(Self());
}

void DetachThreadFromClock() {
  DispatcherGuard lock(DispatcherLock());
  SetCounted(Self(), false);
}

void SetAutoAdvance(bool enabled) {
  DispatcherGuard lock(DispatcherLock());
  gState.autoAdvance = enabled;
}

bool AutoAdvance() {
  DispatcherGuard lock(DispatcherLock());
  return gState.autoAdvance;
}

bool WaitUntilIdle(int realTimeLimitMs) {
  DispatcherGuard lock(DispatcherLock());
  return WaitQuiescentLocked(lock, realTimeLimitMs);
}

void SetPerformanceFrequency(LONGLONG frequency) {
  DispatcherGuard lock(DispatcherLock());
  // A non-positive frequency restores the default 10,000,000.
  gState.frequency = frequency > 0 ? frequency : 10000000;
}

ULONG TimerResolutionRequests() {
  DispatcherGuard lock(DispatcherLock());
  return gState.timerResolutionRequests;
}

}  // namespace platform
