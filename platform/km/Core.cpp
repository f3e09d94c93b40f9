// Per-thread IRQL and lock tracking, the verifier, fault injection and the module registry.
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
auto& gLockKind = *new std::map<const void*, std::string>;

}  // namespace

ThreadState::ThreadState() : id(gNextThreadId++) {
  ++gIdle.counted;
  ++gIdle.awakenings;
  std::lock_guard<std::mutex> guard(gLiveMutex);
  gLive.emplace(id, this);
}

ThreadState::~ThreadState() {
  // On the real kernel a thread that ends holding a lock is a bug check: nothing else may
  // release it.
  ReportLocksHeld(*this, "a thread ended");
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

ThreadState& Self() {
  thread_local ThreadState state;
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

void NoteLockAcquired(const void* lock, const char* kind) {
  ThreadState& self = Self();
  {
    std::lock_guard<std::mutex> guard(gLockOrderMutex);
    gLockKind[lock] = kind;
    for (const void* held : self.heldLocks) {
      if (held == lock) continue;
      if (gLockOrder.count({lock, held})) {
        Violation("lock order: %s %p taken while holding %s %p, but elsewhere the other order", kind, lock,
                  gLockKind[held].c_str(), held);
      }
      gLockOrder.insert({held, lock});
    }
  }
  self.heldLocks.push_back(lock);
}

void NoteLockReleased(const void* lock) {
  auto& held = Self().heldLocks;
  for (auto it = held.rbegin(); it != held.rend(); ++it) {
    if (*it == lock) {
      held.erase(std::next(it).base());
      return;
    }
  }
}

std::string DescribeLocksHeld(const ThreadState& thread) {
  std::string text;
  std::lock_guard<std::mutex> guard(gLockOrderMutex);
  for (const void* lock : thread.heldLocks) {
    auto kind = gLockKind.find(lock);
    if (kind != gLockKind.end()) text += Format("%s%s %p", text.empty() ? "" : ", ", kind->second.c_str(), lock);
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
      if (kind != gLockKind.end()) held.push_back(Format("%s %p", kind->second.c_str(), lock));
    }
  }
  thread.heldLocks.clear();
  thread.spinLocksHeld = 0;
  for (const std::string& lock : held) Violation("%s holding %s", where, lock.c_str());
}

void ForgetLock(const void* lock) {
  std::lock_guard<std::mutex> guard(gLockOrderMutex);
  for (auto it = gLockOrder.begin(); it != gLockOrder.end();) {
    it = (it->first == lock || it->second == lock) ? gLockOrder.erase(it) : std::next(it);
  }
  gLockKind.erase(lock);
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
  }
  ThreadState& self = Self();
  self.irql = PASSIVE_LEVEL;
  self.floor = PASSIVE_LEVEL;
  self.heldLocks.clear();
  self.spinLocksHeld = 0;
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
