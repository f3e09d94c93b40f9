// The trace ring: every message with its level, flag and thread, newest last.
#include <cstdio>
#include <deque>

#include <wpp_trace.h>

#include "km/Format.h"
#include "km/Layer.h"

namespace platform::detail {
namespace {

// The ring holds at most this many entries; once it is full, Append drops the oldest, so the
// 8193rd message evicts the first.
constexpr size_t kRingEntries = 8192;

// The state every function here shares, each one guarded by gTraceMutex; initCount counts init
// calls that no cleanup has matched yet.
struct TraceState {
  std::deque<platform::TraceEntry> ring;
  bool echo = false;
  int initCount = 0;
};
std::mutex gTraceMutex;
TraceState gTrace;

// Clears the ring and the init count but leaves echo as it was set.
void ResetTrace() {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  gTrace.ring.clear();
  gTrace.initCount = 0;
}

// Only a positive count is a problem, because cleanup refuses to take the count below zero.
void CheckTrace(std::vector<std::string>& problems) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  if (gTrace.initCount > 0) problems.push_back("WPP_INIT_TRACING without a matching WPP_CLEANUP");
}

// The registration runs while this file is statically initialised; the bool only holds the call's
// result.
const bool gRegistered = RegisterModule({"trace", ResetTrace, CheckTrace});

void Append(UCHAR level, ULONG flag, std::string text) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  // The echo is printed under the lock, before the entry is stored, so echoed lines keep the
  // ring's order.
  if (gTrace.echo) fprintf(stderr, "[trace %u] %s\n", level, text.c_str());
  if (gTrace.ring.size() == kRingEntries) gTrace.ring.pop_front();
  // The thread id is taken from Self() at the moment of the call, not when the entry is later
  // read.
  gTrace.ring.push_back({level, flag, Self().id, std::move(text)});
}

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

void KorvelWppInit(PVOID, PVOID) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  ++gTrace.initCount;
}

void KorvelWppCleanup(PVOID) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  if (gTrace.initCount == 0) {
    // An unmatched cleanup is reported and leaves the count at zero.
    Violation("WPP_CLEANUP without WPP_INIT_TRACING");
    return;
  }
  --gTrace.initCount;
}

void KorvelTraceMessage(UCHAR level, ULONG flag, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // FormatNarrow consumes args, so va_end may only follow it.
  std::string text = FormatNarrow(format, args);
  va_end(args);
  Append(level, flag, std::move(text));
}

ULONG DbgPrint(PCSTR format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = FormatNarrow(format, args);
  va_end(args);
  // DbgPrint text joins the same ring at verbose level with flag 0, and the function always
  // returns 0.
  Append(TRACE_LEVEL_VERBOSE, 0, std::move(text));
  return 0;
}

namespace platform {

std::vector<TraceEntry> TraceEntries() {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  // A copy taken under the lock, oldest first, so callers can read it while other threads keep
  // tracing.
  return {gTrace.ring.begin(), gTrace.ring.end()};
}

bool TraceContains(const std::string& text) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  for (auto& entry : gTrace.ring) {
    // A substring test on each entry's text; an empty needle matches as soon as the ring holds any
    // entry.
    if (entry.text.find(text) != std::string::npos) return true;
  }
  return false;
}

void ClearTrace() {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  // Empties the ring only; the init count stays, unlike ResetTrace.
  gTrace.ring.clear();
}

void SetTraceEcho(bool echo) {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  gTrace.echo = echo;
}

int WppInitCount() {
  std::lock_guard<std::mutex> guard(gTraceMutex);
  return gTrace.initCount;
}

}  // namespace platform
