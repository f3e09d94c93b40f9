// Object references, handle tables and the simulated processes that own user handles.
#include <map>
#include <memory>

#include "Sched.h"

// Keeps the object and handle bookkeeping behind the Ob and Ps calls, all under gObMutex. Each
// tracked object has a reference count and a destroy callback that runs, after its record is
// erased and the mutex is released, once the count reaches zero. Handle tables are keyed by owning
// process, with nullptr for kernel handles; inserting a handle adds no reference, while closing
// one drops one. The calling thread's ThreadState::process picks the process, falling back to the
// system process. Reset drops user handles and processes, and the check reports kernel handles
// still open and references no handle accounts for.
struct _OBJECT_TYPE {
  const char* name;
};

namespace platform::detail {
namespace {

// refs starts at 1, the creator's reference; destroy runs when refs reaches zero.
struct ObjectRecord {
  ObjectKind kind;
  LONG refs = 1;
  std::function<void()> destroy;
};

struct HandleEntry {
  void* object;
  ObjectKind kind;
  ACCESS_MASK access;
};

// User processes are owned here, so a PEPROCESS from CreateUserProcess stays valid until ResetOb
// clears the list.
struct ObState {
  std::map<void*, ObjectRecord> objects;
  std::map<PEPROCESS, std::map<HANDLE, HandleEntry>> handles;  // nullptr: kernel handles
  ULONG_PTR nextKernelHandle = 0;
  ULONG_PTR nextUserHandle = 0;
  std::vector<std::unique_ptr<KPROCESS>> processes;
  ULONG nextProcessId = 1000;
};
std::mutex gObMutex;
ObState& gOb = *new ObState;  // outlives exit: a detached system thread drops its own reference as it ends
// Process id 4 and a zero 32-bit flag, the same field order CreateUserProcess fills.
KPROCESS gSystemProcess{4, 0};

_OBJECT_TYPE gEventType{"Event"};
_OBJECT_TYPE gThreadType{"Thread"};
_OBJECT_TYPE gFileType{"File"};
// ObReferenceObjectByHandle tells kinds apart by comparing a caller's type against these pointer
// values.
POBJECT_TYPE gEventTypePointer = &gEventType;
POBJECT_TYPE gThreadTypePointer = &gThreadType;
POBJECT_TYPE gFileTypePointer = &gFileType;

const char* KindText(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::Thread:
      return "thread";
    case ObjectKind::Event:
      return "event";
    case ObjectKind::Callback:
      return "callback object";
    case ObjectKind::Device:
      return "device object";
    case ObjectKind::Key:
      return "registry key";
    case ObjectKind::File:
      return "file";
  }
  return "object";
}

// Each user handle gives up the one reference it stood for, while kernel handles and their table
// stay for CheckOb to report. Destroys run after the guard is released, because a destroy that
// takes gObMutex, for instance through ObfDereferenceObject, would otherwise deadlock on this
// non-recursive mutex.
void ResetOb() {
  std::vector<std::function<void()>> destroys;
  {
    std::lock_guard<std::mutex> guard(gObMutex);
    for (auto& [process, table] : gOb.handles) {
      if (!process) continue;  // user handles die with their process
      for (auto& [handle, entry] : table) {
        auto it = gOb.objects.find(entry.object);
        if (it != gOb.objects.end() && --it->second.refs == 0) {
          destroys.push_back(std::move(it->second.destroy));
          gOb.objects.erase(it);
        }
      }
    }
    // Erases every per-process table but keeps the nullptr (kernel) one.
    for (auto it = gOb.handles.begin(); it != gOb.handles.end();) {
      it = it->first ? gOb.handles.erase(it) : std::next(it);
    }
    gOb.processes.clear();
  }
  for (auto& destroy : destroys)
    if (destroy) destroy();
}

// Each handle accounts for one reference, so an event with refs 3 and one open handle is reported
// as holding 2 unreleased references.
void CheckOb(std::vector<std::string>& problems) {
  std::lock_guard<std::mutex> guard(gObMutex);
  std::map<void*, LONG> handleRefs;
  for (auto& [process, table] : gOb.handles) {
    for (auto& [handle, entry] : table) {
      ++handleRefs[entry.object];
      if (!process) problems.push_back(Format("kernel handle %p to a %s left open", handle, KindText(entry.kind)));
    }
  }
  for (auto& [object, record] : gOb.objects) {
    LONG expected = handleRefs[object];
    if (record.kind == ObjectKind::Thread) continue;  // running threads are reported by the scheduler
    if (record.refs > expected)
      problems.push_back(
          Format("%s %p holds %d reference(s) nobody released", KindText(record.kind), object, record.refs - expected));
  }
}

const bool gRegistered = RegisterModule({"objects", ResetOb, CheckOb});

}  // namespace

// Replaces any record at the same address, dropping its destroy without running it, and restarts
// the count at 1.
void TrackObject(void* object, ObjectKind kind, std::function<void()> destroy) {
  std::lock_guard<std::mutex> guard(gObMutex);
  gOb.objects[object] = ObjectRecord{kind, 1, std::move(destroy)};
}

void UntrackObject(void* object) {
  std::lock_guard<std::mutex> guard(gObMutex);
  gOb.objects.erase(object);
}

bool IsTrackedObject(void* object, ObjectKind* kind) {
  std::lock_guard<std::mutex> guard(gObMutex);
  auto it = gOb.objects.find(object);
  if (it == gOb.objects.end()) return false;
  if (kind) *kind = it->second.kind;
  return true;
}

LONG ObjectReferences(void* object) {
  std::lock_guard<std::mutex> guard(gObMutex);
  auto it = gOb.objects.find(object);
  return it == gOb.objects.end() ? 0 : it->second.refs;
}

// User handles are 0x100 + 4n and kernel handles 0xFFFFFFFF80000000 + 4n, so the first user handle
// is 0x104. The user counter is shared by all processes, so user handle values never repeat across
// processes until reset.
HANDLE InsertHandle(PEPROCESS owner, void* object, ObjectKind kind, ACCESS_MASK access) {
  std::lock_guard<std::mutex> guard(gObMutex);
  HANDLE handle = owner ? reinterpret_cast<HANDLE>(0x100 + 4 * ++gOb.nextUserHandle)
                        : reinterpret_cast<HANDLE>(0xFFFFFFFF80000000ull + 4 * ++gOb.nextKernelHandle);
  gOb.handles[owner][handle] = HandleEntry{object, kind, access};
  return handle;
}

// On failure the out parameters stay untouched; access may be null, object and kind may not.
bool LookupHandle(PEPROCESS owner, HANDLE handle, void** object, ObjectKind* kind, ACCESS_MASK* access) {
  std::lock_guard<std::mutex> guard(gObMutex);
  auto table = gOb.handles.find(owner);
  if (table == gOb.handles.end()) return false;
  auto it = table->second.find(handle);
  if (it == table->second.end()) return false;
  *object = it->second.object;
  *kind = it->second.kind;
  if (access) *access = it->second.access;
  return true;
}

// Only unlinks the entry; the caller drops the reference the handle stood for.
bool RemoveHandle(PEPROCESS owner, HANDLE handle, void** object, ObjectKind* kind) {
  std::lock_guard<std::mutex> guard(gObMutex);
  auto table = gOb.handles.find(owner);
  if (table == gOb.handles.end()) return false;
  auto it = table->second.find(handle);
  if (it == table->second.end()) return false;
  *object = it->second.object;
  *kind = it->second.kind;
  table->second.erase(it);
  return true;
}

}  // namespace platform::detail

using namespace platform::detail;

POBJECT_TYPE* ExEventObjectType = &gEventTypePointer;
POBJECT_TYPE* PsThreadType = &gThreadTypePointer;
POBJECT_TYPE* IoFileObjectType = &gFileTypePointer;

// Returns the new count, or 0 with a violation for an untracked or already destroyed object.
LONG_PTR ObfReferenceObject(PVOID object) {
  std::lock_guard<std::mutex> guard(gObMutex);
  auto it = gOb.objects.find(object);
  if (it == gOb.objects.end()) {
    Violation("ObReferenceObject on %p, which is not a referenced object", object);
    return 0;
  }
  return ++it->second.refs;
}

// Returns the count left; at zero the record is erased first, so a later reference or dereference
// of the same address is a violation.
LONG_PTR ObfDereferenceObject(PVOID object) {
  std::function<void()> destroy;
  LONG refs;
  {
    std::lock_guard<std::mutex> guard(gObMutex);
    auto it = gOb.objects.find(object);
    if (it == gOb.objects.end()) {
      Violation("ObDereferenceObject on %p, which holds no reference", object);
      return 0;
    }
    refs = --it->second.refs;
    if (refs == 0) {
      destroy = std::move(it->second.destroy);
      gOb.objects.erase(it);
    }
  }
  if (destroy) destroy();
  return refs;
}

// Only the kernel table is searched, so a user handle passed here is reported as not open.
NTSTATUS ZwClose(HANDLE handle) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
  void* object;
  ObjectKind kind;
  if (!RemoveHandle(nullptr, handle, &object, &kind)) {
    Violation("ZwClose of handle %p, which is not open (closed twice?)", handle);
    return STATUS_INVALID_HANDLE;
  }
  ObfDereferenceObject(object);
  return STATUS_SUCCESS;
}

// The desired access and the handle-information argument are ignored. In user mode the system
// process maps to the kernel table; in kernel mode the kernel table is tried first and then the
// current process's table.
NTSTATUS ObReferenceObjectByHandle(HANDLE handle, ACCESS_MASK, POBJECT_TYPE objectType, KPROCESSOR_MODE accessMode,
                                   PVOID* object, PVOID) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "ObReferenceObjectByHandle");
  PEPROCESS owner = accessMode == UserMode ? PsGetCurrentProcess() : nullptr;
  if (owner == &gSystemProcess) owner = nullptr;
  void* found;
  ObjectKind kind;
  if (!LookupHandle(owner, handle, &found, &kind)) {
    // Kernel-mode callers may name kernel handles from any process context.
    if (accessMode == UserMode || !LookupHandle(PsGetCurrentProcess(), handle, &found, &kind)) {
      *object = nullptr;
      return STATUS_INVALID_HANDLE;
    }
  }
  // A null type accepts any kind; callback objects, device objects and registry keys match only a
  // null type.
  bool typeMatches = !objectType || (objectType == gEventTypePointer && kind == ObjectKind::Event) ||
                     (objectType == gThreadTypePointer && kind == ObjectKind::Thread) ||
                     (objectType == gFileTypePointer && kind == ObjectKind::File);
  if (!typeMatches) {
    *object = nullptr;
    return STATUS_OBJECT_TYPE_MISMATCH;
  }
  // The reference added here belongs to the caller, who drops it with ObDereferenceObject.
  ObfReferenceObject(found);
  *object = found;
  return STATUS_SUCCESS;
}

// A thread never attached or set to a process runs in the system process.
PEPROCESS PsGetCurrentProcess() {
  ThreadState& self = Self();
  return self.process ? self.process : &gSystemProcess;
}

PEPROCESS IoGetCurrentProcess() { return PsGetCurrentProcess(); }

// The previous process is saved in the caller's apcState, so nested attaches unwind frame by frame
// through their own states.
void KeStackAttachProcess(PRKPROCESS process, PRKAPC_STATE apcState) {
  RequireIrqlAtMost(APC_LEVEL, "KeStackAttachProcess");
  ThreadState& self = Self();
  apcState->Process = PsGetCurrentProcess();
  apcState->Attached = 1;
  self.process = process;
}

// Attached is cleared after restoring, so a second detach with the same state is reported instead
// of restoring again.
void KeUnstackDetachProcess(PRKAPC_STATE apcState) {
  RequireIrqlAtMost(APC_LEVEL, "KeUnstackDetachProcess");
  if (apcState->Attached == 0) {
    Violation("KeUnstackDetachProcess without a matching KeStackAttachProcess");
    return;
  }
  Self().process = apcState->Process;
  apcState->Attached = 0;
}

HANDLE PsGetCurrentProcessId() {
  return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(PsGetCurrentProcess()->ProcessId));
}

namespace platform {

PEPROCESS SystemProcess() { return &gSystemProcess; }

// Process ids count up from 1000 and are never reused before reset.
PEPROCESS CreateUserProcess(bool is32Bit) {
  std::lock_guard<std::mutex> guard(gObMutex);
  gOb.processes.push_back(std::make_unique<KPROCESS>(KPROCESS{gOb.nextProcessId++, is32Bit ? 1u : 0u}));
  return gOb.processes.back().get();
}

// Affects only the calling thread.
void SetCurrentProcess(PEPROCESS process) { Self().process = process; }

// The event's initial reference is the one the handle stands for, so CloseUserHandle deletes it
// unless a driver still holds a reference.
HANDLE CreateUserEvent(PEPROCESS process, EVENT_TYPE type, PKEVENT* event) {
  auto* created = new KEVENT;
  KeInitializeEvent(created, type, FALSE);
  TrackObject(created, ObjectKind::Event, [created] { delete created; });
  if (event) *event = created;
  return InsertHandle(process, created, ObjectKind::Event, EVENT_ALL_ACCESS);
}

// The handle names a file object, so an ObReferenceObjectByHandle that asks for an event type gets
// STATUS_OBJECT_TYPE_MISMATCH.
HANDLE CreateUserHandleOfOtherType(PEPROCESS process) {
  auto* file = new FILE_OBJECT{};
  TrackObject(file, ObjectKind::File, [file] { delete file; });
  return InsertHandle(process, file, ObjectKind::File, GENERIC_READ);
}

// Unlike ZwClose, searches the given process's table rather than the kernel one.
void CloseUserHandle(PEPROCESS process, HANDLE handle) {
  void* object;
  ObjectKind kind;
  if (!RemoveHandle(process, handle, &object, &kind)) {
    Violation("CloseUserHandle of handle %p, which is not open", handle);
    return;
  }
  ObfDereferenceObject(object);
}

}  // namespace platform
