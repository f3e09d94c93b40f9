// Per-thread IRQL and lock tracking, the verifier, fault injection and the module registry.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include "Layer.h"
#include "Sched.h"

namespace platform::detail {
namespace {

std::atomic<uint64_t> gNextThreadId{1};

// Changed under the dispatcher lock, except that threads join and leave without it (a thread
// may first touch the layer while the lock is held).
struct IdleCounts {
  std::atomic<int> counted{0};
  std::atomic<int> blocked{0};
  int ownedRunning = 0;                 // dispatcher lock
  int outside = 0;                      // dispatcher lock: counted threads blocked outside the layer
  std::atomic<uint64_t> awakenings{0};  // threads that became runnable, joined or left
};
IdleCounts gIdle;

// The state records that live, by thread id (an ended thread's record may be reused at its
// address by the next thread, never its id).
std::mutex gLiveMutex;
std::map<uint64_t, const ThreadState*>& gLive =
    *new std::map<uint64_t, const ThreadState*>;  // outlives exit, as the threads may

std::mutex gHandlerMutex;
ViolationHandler& Handler() {
  static ViolationHandler handler;
  return handler;
}

std::vector<Module>& Modules() {
  static std::vector<Module> modules;
  return modules;
}

struct FaultPlan {
  std::map<Fault, uint64_t> calls;
  std::map<Fault, uint64_t> failAt;  // absolute call number that fails
  std::set<ULONG> failTags;
};
std::mutex gFaultMutex;
FaultPlan gFaults;

std::mutex gLockOrderMutex;
// Outlive exit: a thread that ends then still looks its locks up.
auto& gLockOrder = *new std::set<std::pair<const void*, const void*>>;  // (first, second) seen in that order
auto& gLockKind = *new std::map<const void*, const char*>;
// Moves (under gLockOrderMutex) whenever the graph forgets anything: a lock initialised anew, a
// reset. Starts at 1 so that a thread's memory, zero at first, is stale.
std::atomic<uint64_t> gLockGraphEpoch{1};

// What this thread has put in the lock-order graph and seen still there, valid while the graph
// has forgotten nothing since: a lock taken again, in an order this thread recorded, needs no
// look-up under the one mutex. An inversion is still caught, by whichever thread completes it:
// each order is in the graph before any thread remembers it, and the thread that records the
// other order looks there. Slots are overwritten on collision; a miss only costs the look-up.
constexpr unsigned kKnownLockSlotsLog2 = 6;
constexpr unsigned kOrderSlotsLog2 = 8;
struct LockGraphMemory {
  uint64_t epoch = 0;
  struct Known {
    const void* lock;
    const char* kind;
  } known[1u << kKnownLockSlotsLog2] = {};
  struct Order {
    const void* first;
    const void* second;
  } orders[1u << kOrderSlotsLog2] = {};

  static size_t Slot(uintptr_t key, unsigned log2) { return (key * 0x9E3779B97F4A7C15ull) >> (64 - log2); }
  Known& KnownSlot(const void* lock) { return known[Slot(reinterpret_cast<uintptr_t>(lock), kKnownLockSlotsLog2)]; }
  Order& OrderSlot(const void* first, const void* second) {
    const uintptr_t key = reinterpret_cast<uintptr_t>(first) * 31 ^ reinterpret_cast<uintptr_t>(second);
    return orders[Slot(key, kOrderSlotsLog2)];
  }
  bool Knows(const void* lock, const char* kind) {
    const Known& slot = KnownSlot(lock);
    return slot.lock == lock && slot.kind == kind;
  }
  bool KnowsOrder(const void* first, const void* second) {
    const Order& slot = OrderSlot(first, second);
    return slot.first == first && slot.second == second;
  }
  bool KnowsEveryOrder(const std::vector<const void*>& held, const void* lock) {
    for (const void* first : held) {
      if (first != lock && !KnowsOrder(first, lock)) return false;
    }
    return true;
  }
};
constinit thread_local LockGraphMemory tLockGraphMemory;

// gLockOrderMutex held. A lock initialised anew while another was taken under it has no kind.
const char* KindOfLocked(const void* lock) {
  auto kind = gLockKind.find(lock);
  return kind == gLockKind.end() ? "lock" : kind->second;
}

void ForgetLockGraphLocked() { gLockGraphEpoch.fetch_add(1, std::memory_order_release); }

// The look-up under the mutex: records the kind and every order, reports each inversion, and
// remembers what it recorded without one (an inversion is reported each time it recurs).
void RecordLock(ThreadState& self, const void* lock, const char* kind, LockGraphMemory& memory) {
  std::lock_guard<std::mutex> guard(gLockOrderMutex);
  const uint64_t epoch = gLockGraphEpoch.load(std::memory_order_relaxed);
  if (memory.epoch != epoch) memory = LockGraphMemory{.epoch = epoch};
  gLockKind[lock] = kind;
  memory.KnownSlot(lock) = {lock, kind};
  for (const void* held : self.heldLocks) {
    if (held == lock) continue;
    if (gLockOrder.count({lock, held})) {
      Violation("lock order: %s %p taken while holding %s %p, but elsewhere the other order", kind, lock,
                KindOfLocked(held), held);
    } else {
      memory.OrderSlot(held, lock) = {held, lock};
    }
    gLockOrder.insert({held, lock});
  }
}

// What each thread wants, by its id, and since when on the layer's clock.
struct WantRecord {
  Want want;
  LONGLONG since = 0;
  LONGLONG last = 0;  // the latest attempt
  Wanting how = Wanting::Polled;
  bool reported = false;
};
std::mutex gWantMutex;                               // taken after the dispatcher lock, before gLiveMutex
auto& gWants = *new std::map<uint64_t, WantRecord>;  // outlives exit, as the threads may

// gWantMutex held. A thread in a spin or wait wants the lock still; one that polls wanted it up
// to its latest attempt.
LONGLONG WantedUntilLocked(const WantRecord& record, LONGLONG now) {
  return record.how == Wanting::Polled ? record.last : now;
}

// gWantMutex held. The threads from start on, each wanting a lock the next holds, back to start,
// all of them wanting at once for the delay; empty when the chain ends or loops elsewhere (a
// member of that loop sees it) or when one of them stopped trying too soon.
std::vector<uint64_t> LastingCycleLocked(uint64_t start, LONGLONG now, LONGLONG delay) {
  std::vector<uint64_t> cycle;
  LONGLONG from = 0;
  LONGLONG until = now;
  for (uint64_t id = start;;) {
    auto it = gWants.find(id);
    if (it == gWants.end() || it->second.reported) return {};
    if (std::find(cycle.begin(), cycle.end(), id) != cycle.end()) return {};
    cycle.push_back(id);
    from = std::max(from, it->second.since);
    until = std::min(until, WantedUntilLocked(it->second, now));
    id = it->second.want.holder;
    if (id == start) return until - from >= delay ? cycle : std::vector<uint64_t>{};
  }
}

std::string DescribeCycleLocked(const std::vector<uint64_t>& cycle) {
  std::string text;
  for (uint64_t id : cycle) {
    const Want& want = gWants[id].want;
    text += Format("\n  %s waits for %s %p, held by %s", DescribeThread(id).c_str(), want.kind, want.lock,
                   DescribeThread(want.holder).c_str());
  }
  return text;
}

}  // namespace

void NoteWant(ThreadState& self, const Want& want, Wanting how, LONGLONG since, LONGLONG now, const char* function) {
  std::string report;
  {
    std::lock_guard<std::mutex> guard(gWantMutex);
    WantRecord& record = gWants[self.id];
    const bool sameLock = self.wanting && record.want.lock == want.lock;
    // A holding that changed since the latest attempt began after it.
    if (!sameLock || record.want.holding != want.holding)
      record = WantRecord{.want = want, .since = sameLock ? std::max(since, record.last) : since};
    self.wanting = true;
    record.last = now;
    record.how = how;
    if (how == Wanting::WaitingUntimed) return;
    const int delayMs = StuckWaitReportMs();
    const std::vector<uint64_t> cycle = LastingCycleLocked(self.id, now, LONGLONG{delayMs} * 10000);
    if (cycle.empty()) return;
    for (uint64_t id : cycle) gWants[id].reported = true;
    report = Format(
                 "%s: a deadlock: each of these threads holds a lock another of them has waited for, by a wait "
                 "or by polling, for over %d ms:",
                 function, delayMs) +
             DescribeCycleLocked(cycle);
  }
  Violation("%s", report.c_str());
}

void ForgetWant(ThreadState& self) {
  if (!self.wanting) return;
  std::lock_guard<std::mutex> guard(gWantMutex);
  gWants.erase(self.id);
  self.wanting = false;
}

ThreadState::ThreadState() : id(gNextThreadId++) {
  ++gIdle.counted;
  ++gIdle.awakenings;
  std::lock_guard<std::mutex> guard(gLiveMutex);
  gLive.emplace(id, this);
}

ThreadState::~ThreadState() {
  // On the real kernel a thread that ends holding a lock is a bug check: nothing else may
  // release it.
  ReportThreadEnd(*this, "a thread ended");
  {
    std::lock_guard<std::mutex> guard(gLiveMutex);
    gLive.erase(id);
  }
  DispatcherGuard guard(DispatcherLock());
  ++gIdle.awakenings;
  if (owned && !blocked) --gIdle.ownedRunning;
  if (counted) {
    --gIdle.counted;
    if (blocked) --gIdle.blocked;
    if (outside) --gIdle.outside;
  }
  NotifyIdleChange();
  // The last running thread may be this one: then everyone left waits, and time must move.
  if (gIdle.counted > 0 && gIdle.blocked == gIdle.counted) OnEveryThreadWaiting();
}

constinit thread_local ThreadState* tSelf = nullptr;

ThreadState& SelfFirstTime() {
  thread_local ThreadState state;
  tSelf = &state;
  return state;
}

std::mutex& DispatcherLock() {
  static std::mutex& lock = *new std::mutex;  // outlives exit: detached threads use it
  return lock;
}

void MarkBlocked(ThreadState& thread) {
  if (thread.blocked) return;
  thread.blocked = true;
  if (thread.counted) ++gIdle.blocked;
  if (thread.owned) --gIdle.ownedRunning;
  NotifyIdleChange();
  if (thread.counted && gIdle.blocked == gIdle.counted) OnEveryThreadWaiting();
}

void MarkRunnable(ThreadState& thread) {
  if (!thread.blocked) return;
  thread.blocked = false;
  ++gIdle.awakenings;
  if (thread.counted) --gIdle.blocked;
  if (thread.owned) ++gIdle.ownedRunning;
  NotifyIdleChange();
}

int RunningThreads() { return gIdle.counted - gIdle.blocked; }

void MarkOutside(ThreadState& thread, bool outside) {
  if (thread.outside == outside) return;
  thread.outside = outside;
  if (thread.counted) gIdle.outside += outside ? 1 : -1;
}

int ThreadsOutside() { return gIdle.outside; }

uint64_t Awakenings() { return gIdle.awakenings; }

bool ThreadEnded(uint64_t id) {
  std::lock_guard<std::mutex> guard(gLiveMutex);
  return gLive.count(id) == 0;
}

std::string DescribeThread(uint64_t id) {
  std::lock_guard<std::mutex> guard(gLiveMutex);
  auto it = gLive.find(id);
  if (it == gLive.end()) return Format("thread %llu, which has ended", (unsigned long long)id);
  return Format("%s %llu", it->second->role.c_str(), (unsigned long long)id);
}

void MarkOwned(ThreadState& thread) {
  if (thread.owned) return;
  thread.owned = true;
  if (!thread.blocked) ++gIdle.ownedRunning;
}

int OwnedRunning() { return gIdle.ownedRunning; }

void PreCountOwned() { ++gIdle.ownedRunning; }

void AdoptOwned(ThreadState& thread) { thread.owned = true; }

void SetCounted(ThreadState& thread, bool counted) {
  if (thread.counted == counted) return;
  thread.counted = counted;
  gIdle.counted += counted ? 1 : -1;
  if (thread.blocked) gIdle.blocked += counted ? 1 : -1;
  if (thread.outside) gIdle.outside += counted ? 1 : -1;
  NotifyIdleChange();
  if (gIdle.counted > 0 && gIdle.blocked == gIdle.counted) OnEveryThreadWaiting();
}

void VViolation(const char* format, va_list args) {
  char text[1024];
  vsnprintf(text, sizeof(text), format, args);
  std::string message = std::string("platform verifier: ") + text;
  ViolationHandler handler;
  {
    std::lock_guard<std::mutex> guard(gHandlerMutex);
    handler = Handler();
  }
  if (handler) {
    handler(message);
    return;
  }
  fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

void Violation(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VViolation(format, args);
  va_end(args);
}

std::string Format(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

bool ShouldFail(Fault kind, ULONG tag) {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  bool fail = false;
  for (Fault counted : {kind, Fault::Any}) {
    uint64_t call = ++gFaults.calls[counted];
    auto planned = gFaults.failAt.find(counted);
    if (planned != gFaults.failAt.end() && planned->second == call) {
      fail = true;
      gFaults.failAt.erase(planned);
    }
  }
  if (kind == Fault::Pool && gFaults.failTags.count(tag)) fail = true;
  return fail;
}

bool RegisterModule(const Module& module) {
  Modules().push_back(module);
  return true;
}

void RequireIrqlAtMost(KIRQL level, const char* function) {
  ThreadState& self = Self();
  if (self.irql > level) Violation("%s called at IRQL %u, above %u", function, self.irql, level);
}

void RequireNoSpinLock(const char* function) {
  if (Self().spinLocksHeld) Violation("%s called while a spin lock is held", function);
}

void NoteLockAcquired(ThreadState& self, const void* lock, const char* kind) {
  LockGraphMemory& memory = tLockGraphMemory;
  const bool current = memory.epoch == gLockGraphEpoch.load(std::memory_order_acquire);
  if (!current || !memory.Knows(lock, kind) || !memory.KnowsEveryOrder(self.heldLocks, lock))
    RecordLock(self, lock, kind, memory);
  self.heldLocks.push_back(lock);
  ForgetWant(self);
}

void NoteLockReleased(ThreadState& self, const void* lock) {
  auto& held = self.heldLocks;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == lock) {
      held.erase(std::next(it).base());
      ForgetWant(self);
      return;
    }
  }
}

std::string DescribeLocksHeld(const ThreadState& thread) {
  std::string text;
  std::lock_guard<std::mutex> guard(gLockOrderMutex);
  for (const void* lock : thread.heldLocks) {
    auto kind = gLockKind.find(lock);
    if (kind != gLockKind.end()) text += Format("%s%s %p", text.empty() ? "" : ", ", kind->second, lock);
  }
  return text.empty() ? "no lock" : text;
}

void ReportLocksHeld(ThreadState& thread, const char* where) {
  std::vector<std::string> held;
  {
    std::lock_guard<std::mutex> guard(gLockOrderMutex);
    // A lock initialised anew since it was taken is no longer held.
    for (const void* lock : thread.heldLocks) {
      auto kind = gLockKind.find(lock);
      if (kind != gLockKind.end()) held.push_back(Format("%s %p", kind->second, lock));
    }
  }
  thread.heldLocks.clear();
  thread.spinLocksHeld = 0;
  ForgetWant(thread);
  for (const std::string& lock : held) Violation("%s holding %s", where, lock.c_str());
}

void ReportThreadEnd(ThreadState& thread, const char* where) {
  if (thread.irql != PASSIVE_LEVEL) Violation("%s at IRQL %u", where, thread.irql);
  thread.irql = PASSIVE_LEVEL;
  ReportLocksHeld(thread, where);
}

void ForgetLock(const void* lock) {
  std::lock_guard<std::mutex> guard(gLockOrderMutex);
  bool forgot = gLockKind.erase(lock) != 0;
  for (auto it = gLockOrder.begin(); it != gLockOrder.end();) {
    const bool involves = it->first == lock || it->second == lock;
    forgot |= involves;
    it = involves ? gLockOrder.erase(it) : std::next(it);
  }
  if (forgot) ForgetLockGraphLocked();
}

std::u16string Lower(std::u16string_view text) {
  std::u16string out(text);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return out;
}

std::u16string FromUnicodeString(PCUNICODE_STRING string) {
  if (!string || !string->Buffer) return {};
  return std::u16string(string->Buffer, string->Length / sizeof(WCHAR));
}

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

std::u16string Widen(std::string_view text) {
  std::u16string out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

}  // namespace platform::detail

namespace platform {
using namespace detail;

ViolationHandler SetViolationHandler(ViolationHandler handler) {
  std::lock_guard<std::mutex> guard(gHandlerMutex);
  ViolationHandler previous = std::move(Handler());
  Handler() = std::move(handler);
  return previous;
}

namespace {
std::mutex gCaptureMutex;
}

void ScopedViolationCapture::Add(const std::string& message) {
  std::lock_guard<std::mutex> guard(gCaptureMutex);
  messages_.push_back(message);
}

std::vector<std::string> ScopedViolationCapture::Messages() {
  std::lock_guard<std::mutex> guard(gCaptureMutex);
  return messages_;
}

bool ScopedViolationCapture::Contains(const std::string& text) {
  std::lock_guard<std::mutex> guard(gCaptureMutex);
  for (auto& message : messages_) {
    if (message.find(text) != std::string::npos) return true;
  }
  return false;
}

void ReportViolation(const char* format, ...) {
  va_list args;
  va_start(args, format);
  VViolation(format, args);
  va_end(args);
}

void FailCall(Fault kind, uint64_t nth) {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  if (nth == 0) {
    gFaults.failAt.erase(kind);
    return;
  }
  gFaults.failAt[kind] = gFaults.calls[kind] + nth;
}

void FailPoolTag(ULONG tag) {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  gFaults.failTags.insert(tag);
}

void ClearFaults() {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  gFaults.failAt.clear();
  gFaults.failTags.clear();
}

uint64_t CallCount(Fault kind) {
  std::lock_guard<std::mutex> guard(gFaultMutex);
  return gFaults.calls[kind];
}

void ResetState() {
  {
    std::lock_guard<std::mutex> guard(gFaultMutex);
    gFaults = FaultPlan{};
  }
  {
    std::lock_guard<std::mutex> guard(gLockOrderMutex);
    gLockOrder.clear();
    gLockKind.clear();
    ForgetLockGraphLocked();
  }
  ThreadState& self = Self();
  self.irql = PASSIVE_LEVEL;
  self.floor = PASSIVE_LEVEL;
  self.heldLocks.clear();
  self.spinLocksHeld = 0;
  ForgetWant(self);
  for (auto it = Modules().rbegin(); it != Modules().rend(); ++it) it->reset();
}

std::vector<std::string> CheckBalances() {
  std::vector<std::string> problems;
  ThreadState& self = Self();
  if (self.irql != PASSIVE_LEVEL) problems.push_back(Format("the test thread ended at IRQL %u", self.irql));
  if (self.spinLocksHeld) problems.push_back("the test thread ended holding a spin lock");
  for (const Module& module : Modules()) module.check(problems);
  return problems;
}

}  // namespace platform

// ---------------------------------------------------------------------------------------------
// IRQL
using namespace platform::detail;

KIRQL KeGetCurrentIrql() { return Self().irql; }

void KeRaiseIrql(KIRQL newIrql, PKIRQL oldIrql) {
  ThreadState& self = Self();
  if (newIrql < self.irql) Violation("KeRaiseIrql to %u from the higher IRQL %u", newIrql, self.irql);
  *oldIrql = self.irql;
  self.irql = newIrql;
}

void KeLowerIrql(KIRQL newIrql) {
  ThreadState& self = Self();
  if (newIrql > self.irql) Violation("KeLowerIrql to %u from the lower IRQL %u", newIrql, self.irql);
  if (newIrql < self.floor)
    Violation("KeLowerIrql to %u below the level %u the routine was entered at", newIrql, self.floor);
  self.irql = newIrql;
}

KIRQL KeRaiseIrqlToDpcLevel() {
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  return old;
}

void KorvelPagedCodeCheck(const char* function) {
  ThreadState& self = Self();
  if (self.irql > APC_LEVEL)
    Violation("pageable code %s runs at IRQL %u", function, self.irql);
  else if (self.spinLocksHeld)
    Violation("pageable code %s runs while a spin lock is held", function);
}

void KorvelAssertFailed(const char* expression, const char* file, int line) {
  Violation("assertion failed: %s (%s:%d)", expression, file, line);
}
