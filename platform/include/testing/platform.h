// The stand-in's own machinery for tests and the driver host: verifier reports, per-test
// state, the clock, fault injection, pool accounting, the trace ring, user processes and
// emulated versions. Nothing here exists on Windows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../wdm.h"

namespace platform {

// Verifier: a broken rule is reported with a clear message and execution goes on where it can.
using ViolationHandler = std::function<void(const std::string& message)>;
// Returns the handler it replaces. Default: print to stderr and abort.
ViolationHandler SetViolationHandler(ViolationHandler handler);
void ReportViolation(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Collects the reports made while it lives instead of passing them on (tests of the rules).
class ScopedViolationCapture {
 public:
  ScopedViolationCapture() : previous_(SetViolationHandler([this](const std::string& message) { Add(message); })) {}
  ~ScopedViolationCapture() { SetViolationHandler(previous_); }
  ScopedViolationCapture(const ScopedViolationCapture&) = delete;
  ScopedViolationCapture& operator=(const ScopedViolationCapture&) = delete;

  std::vector<std::string> Messages();
  bool Contains(const std::string& text);

 private:
  void Add(const std::string& message);
  ViolationHandler previous_;
  std::vector<std::string> messages_;
};

// Fresh clock, pool, registry, objects and records for the next test.
void ResetState();
// Everything left over: pool, IRPs, MDLs and mappings, references, callback registrations,
// timer-resolution requests, queued work. One line each; empty when balanced.
std::vector<std::string> CheckBalances();

// Clock: one per process, virtual (tests advance it) or real time (the driver host).
enum class ClockMode { Virtual, RealTime };
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();
LONGLONG Now();  // 100-ns units since the clock started
// Moves virtual time forward, firing timers and DPCs and waking timed waits in due order;
// after each step it lets the layer's threads run until all of them wait again.
void AdvanceClock(LONGLONG hundredNanoseconds);
inline void AdvanceMs(LONGLONG ms) { AdvanceClock(ms * 10000); }
// With auto-advance (on by default) virtual time jumps to the next deadline whenever every
// thread that uses the layer is waiting.
void SetAutoAdvance(bool enabled);
bool AutoAdvance();
// Waits (in real time, bounded) until every layer thread waits and no DPC or work item is due.
bool WaitUntilIdle(int realTimeLimitMs = 5000);
void SetPerformanceFrequency(LONGLONG frequency);
ULONG TimerResolutionRequests();  // outstanding ExSetTimerResolution requests

// Runs work on a helper thread while this one moves virtual time, a millisecond at a time and
// only while the helper waits, until the work returns: work that waits for transfers in flight
// gets them whenever it waits, however late a busy machine lets it run.
void RunWhileTimeMoves(const std::function<void()>& work);
// Each current wait of a layer thread: who waits, on what, since when. For watchdogs.
std::vector<std::string> DescribeWaits();
// The verifier reports a wait without a time limit that nothing can end: every thread that
// could end it waits too, in the layer and without a time limit (a thread detached from the
// clock does not count), or the mutex it waits on lost its owner. A deadlock is reported once it
// has held this long in real time (default 5000 ms; ResetState restores it); a wait that merely
// lasts is never reported. So is a cycle of threads, each wanting (by a spin, a try, a poll or
// a wait) a spin lock or mutex the next holds, once all have wanted so at once this long on the
// layer's clock (virtual time, on the virtual clock).
void SetStuckWaitReportMs(int ms);
// Marks the calling thread as waiting, for idle detection, while it blocks on something
// outside the layer (a join, a future): otherwise virtual time could not jump meanwhile. The
// thread may still end a layer wait afterwards, so no wait counts as stuck meanwhile.
class ScopedExternalWait {
 public:
  ScopedExternalWait();
  ~ScopedExternalWait();
  ScopedExternalWait(const ScopedExternalWait&) = delete;
  ScopedExternalWait& operator=(const ScopedExternalWait&) = delete;
};
// Takes the calling thread out of idle detection for good (a device model's own thread).
void DetachThreadFromClock();

// Runs the action once on the calling thread right after it next releases a spin lock, still at
// the IRQL it held the lock at: what another processor spinning on that lock would get to see.
void AfterNextSpinLockRelease(std::function<void()> action);

// Work items run on the worker thread as soon as they are queued, unless held for pumping.
void HoldWorkItems(bool hold);
size_t PumpWorkItems();  // runs the held items; returns how many ran

// Fault injection: each kind counts its fallible calls; Any counts all of them.
enum class Fault {
  Any,
  Pool,
  Lookaside,
  Irp,
  Mdl,
  UserMapping,
  Thread,
  WorkItem,
  CallbackRegistration,
  CallbackObject,
  Registry,
  DeviceInterface,
  Port,
};
void FailCall(Fault kind, uint64_t nth);  // the nth call of that kind from now fails (0 stops)
void FailPoolTag(ULONG tag);              // every allocation with this tag fails
void ClearFaults();
uint64_t CallCount(Fault kind);  // fallible calls of that kind since the last reset

// Pool
struct PoolUsage {
  ULONG tag;
  uint64_t count;
  uint64_t bytes;
};
std::vector<PoolUsage> OutstandingPool();
std::string TagText(ULONG tag);  // "Lis\0" -> "Lis"

// Trace ring
struct TraceEntry {
  UCHAR level;
  ULONG flag;
  uint64_t thread;
  std::string text;
};
std::vector<TraceEntry> TraceEntries();
bool TraceContains(const std::string& text);
void ClearTrace();
void SetTraceEcho(bool echo);  // also print each message to stderr
int WppInitCount();

// Emulated versions
void SetOsVersion(ULONG ntddiVersion);
void SetPortClsVersion(DWORD version);

// IRQL helpers for tests that run code as a DPC or completion would.
class ScopedIrql {
 public:
  explicit ScopedIrql(KIRQL level = DISPATCH_LEVEL) { KeRaiseIrql(level, &old_); }
  ~ScopedIrql() { KeLowerIrql(old_); }
  ScopedIrql(const ScopedIrql&) = delete;
  ScopedIrql& operator=(const ScopedIrql&) = delete;

 private:
  KIRQL old_ = PASSIVE_LEVEL;
};

// User processes: requests, user event handles and user mappings belong to one.
PEPROCESS SystemProcess();
PEPROCESS CreateUserProcess(bool is32Bit);
void SetCurrentProcess(PEPROCESS process);  // for the calling thread
class ScopedProcess {
 public:
  explicit ScopedProcess(PEPROCESS process) : old_(PsGetCurrentProcess()) { SetCurrentProcess(process); }
  ~ScopedProcess() { SetCurrentProcess(old_); }
  ScopedProcess(const ScopedProcess&) = delete;
  ScopedProcess& operator=(const ScopedProcess&) = delete;

 private:
  PEPROCESS old_;
};
// An event created by user mode in that process; the handle is what it passes to the driver.
HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, PKEVENT* event = nullptr);
HANDLE CreateUserHandleOfOtherType(PEPROCESS process);
void CloseUserHandle(PEPROCESS process, HANDLE handle);
// What user mode sees at an address of its process: the bytes of a user mapping that covers
// [address, address + bytes), as the kernel sees them; null when no mapping of that process does.
PVOID UserMappingView(PEPROCESS process, ULONG_PTR address, SIZE_T bytes);

}  // namespace platform
