// The stand-in's shared machinery: per-thread state, the verifier, fault injection, the
// dispatcher lock and the per-module reset and balance hooks.
#pragma once

#include <condition_variable>
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include <testing/platform.h>
#include <wdm.h>

namespace platform::detail {

// Fresh pool and the buffers the stand-in hands a driver to fill carry this, so a byte the driver
// never wrote shows.
constexpr unsigned char kFreshMarker = 0xCD;

struct Waiter;

struct ThreadState {
  ThreadState();
  ~ThreadState();
  KIRQL irql = PASSIVE_LEVEL;
  KIRQL floor = PASSIVE_LEVEL;  // lowest level the current routine may return to
  PEPROCESS process = nullptr;
  std::vector<const void*> heldLocks;  // spin locks and mutexes, in acquisition order
  ULONG spinLocksHeld = 0;
  uint64_t id = 0;
  PKTHREAD threadObject = nullptr;  // set for system threads
  bool counted = true;              // takes part in idle detection
  bool owned = false;               // a thread of the layer's own (DPC, worker, system thread)
  bool blocked = false;
  bool outside = false;  // blocked on something outside the layer, which may yet signal
  Waiter* waiter = nullptr;
  bool wanting = false;  // has a want on record (written by the thread itself only)
  std::string role = "thread";
};

// The calling thread's state. Every stand-in call asks for it, so after the first the answer is
// one thread-local load (the record itself is built on first use, hence the slow path).
ThreadState& SelfFirstTime();
extern constinit thread_local ThreadState* tSelf;
inline ThreadState& Self() {
  ThreadState* self = tSelf;
  return self ? *self : SelfFirstTime();
}

// The dispatcher lock guards signal states, waits, the clock, timers, DPCs and work queues.
std::mutex& DispatcherLock();
using DispatcherGuard = std::unique_lock<std::mutex>;

void Violation(const char* format, ...) __attribute__((format(printf, 1, 2)));
void VViolation(const char* format, va_list args);
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Fault injection: true when this call of that kind must fail.
bool ShouldFail(Fault kind, ULONG tag = 0);

// Each module registers how it starts afresh and what it reports as left over.
struct Module {
  const char* name;
  void (*reset)();
  void (*check)(std::vector<std::string>& problems);
};
bool RegisterModule(const Module& module);

// IRQL rules shared by modules.
void RequireIrqlAtMost(KIRQL level, const char* function);
void RequireNoSpinLock(const char* function);

// Lock-order and holder bookkeeping for spin locks and mutexes; kind is a string literal
// ("spin lock", "mutex").
void NoteLockAcquired(ThreadState& self, const void* lock, const char* kind);
void NoteLockReleased(ThreadState& self, const void* lock);
void ForgetLock(const void* lock);
// Reports each lock the thread still holds where it may hold none ("a DPC routine returned"),
// and forgets them and what the thread wanted.
void ReportLocksHeld(ThreadState& thread, const char* where);
// A thread ends ("a system thread ended"): reports a raised IRQL and each lock still held.
void ReportThreadEnd(ThreadState& thread, const char* where);
std::string DescribeLocksHeld(const ThreadState& thread);  // "mutex 0x..., spin lock 0x..." or "no lock"

// A thread's failed attempt to take a lock another holds, by any kind of wait or poll. holding
// tells one holding from the next (it changes with every acquisition), so a want whose holding
// stays the same is one that has lasted.
struct Want {
  const void* lock = nullptr;
  const char* kind = nullptr;  // a string literal ("spin lock", "mutex")
  uint64_t holder = 0;         // ThreadState::id
  uint64_t holding = 0;
};
enum class Wanting {
  Polled,          // the attempt returned; the thread may try again
  StillWaiting,    // the thread spins or blocks on it
  WaitingUntimed,  // ... in a wait whose deadlocks the untimed-wait watch reports
};
// Records the want (since: when the holding was first seen) and judges the holding: when every
// thread of a cycle, each wanting a lock the next holds, has wanted it for the report delay on
// the layer's clock, the cycle is reported once, naming each holder. Call without the
// dispatcher lock.
void NoteWant(ThreadState& self, const Want& want, Wanting how, LONGLONG since, LONGLONG now, const char* function);
// The thread took or released a lock, or its routine ended: what it wanted is no longer on record.
void ForgetWant(ThreadState& self);

// Idle accounting (dispatcher lock held): a counted thread starts or stops waiting.
void MarkBlocked(ThreadState& thread);
void MarkRunnable(ThreadState& thread);
void MarkOwned(ThreadState& thread);
void PreCountOwned();                  // a layer thread is about to start
void AdoptOwned(ThreadState& thread);  // ... and here it is
int OwnedRunning();
void MarkOutside(ThreadState& thread, bool outside);
int ThreadsOutside();
uint64_t Awakenings();                    // changes whenever a thread becomes runnable, joins or leaves
bool ThreadEnded(uint64_t id);            // by ThreadState::id
std::string DescribeThread(uint64_t id);  // its role and id, or that it has ended
int StuckWaitReportMs();                  // how long a deadlock or a cycle of wants lasts before it is reported

std::u16string Lower(std::u16string_view text);
std::u16string FromUnicodeString(PCUNICODE_STRING string);
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);

}  // namespace platform::detail
