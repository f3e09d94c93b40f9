// Named callback objects: several registrations called in order on the notifier's thread;
// unregistering waits until the function is no longer running.
#include <algorithm>
#include <map>
#include <memory>

#include "Sched.h"

struct _CALLBACK_OBJECT {
  std::u16string name;
  bool permanent = false;
  bool allowMultiple = true;
};

namespace platform::detail {
namespace {

struct Registration {
  PCALLBACK_OBJECT object;
  PCALLBACK_FUNCTION function;
  PVOID context;
  int running = 0;
  std::vector<ThreadState*> runners{};
  bool removed = false;
};

struct CallbackState {
  std::map<std::u16string, PCALLBACK_OBJECT> named;  // lower-case name ->
  std::vector<std::shared_ptr<Registration>> registrations;
};
// Neither object is ever destroyed. gCallbackDone is woken whenever a registration's running count
// drops to zero, and ExUnregisterCallback waits on it.
CallbackState& gCallbacks = *new CallbackState;  // dispatcher lock; permanent names live to the end
Condition& gCallbackDone = *new Condition;

// Runs as the tracked object's destroy function. It erases the name only if the map still points
// at this object. A permanent object stays in the map, undeleted, so a later ExCreateCallback can
// track it again.
void DestroyObject(PCALLBACK_OBJECT object) {
  {
    DispatcherGuard lock(DispatcherLock());
    auto it = gCallbacks.named.find(Lower(object->name));
    if (it != gCallbacks.named.end() && it->second == object) {
      if (object->permanent) return;  // the name outlives its last reference
      gCallbacks.named.erase(it);
    }
  }
  delete object;
}

// Drops every registration and deletes the named objects that are no longer tracked. Tracked ones
// are left for their own destroy function. Objects are collected first, erased afterwards, and
// deleted after the lock is released.
void ResetCallbacks() {
  std::vector<PCALLBACK_OBJECT> objects;
  {
    DispatcherGuard lock(DispatcherLock());
    gCallbacks.registrations.clear();
    for (auto& [name, object] : gCallbacks.named) {
      if (!IsTrackedObject(object)) objects.push_back(object);
    }
    for (auto* object : objects) gCallbacks.named.erase(Lower(object->name));
  }
  for (auto* object : objects) delete object;
}

// Each registration still present is a registration that was never unregistered.
void CheckCallbacks(std::vector<std::string>& problems) {
  DispatcherGuard lock(DispatcherLock());
  for (auto& registration : gCallbacks.registrations) {
    problems.push_back(
        Format("callback registration on \"%s\" not unregistered", Narrow(registration->object->name).c_str()));
  }
}

// Lets ResetState and CheckBalances reach ResetCallbacks and CheckCallbacks.
const bool gRegistered = RegisterModule({"callbacks", ResetCallbacks, CheckCallbacks});

}  // namespace
}  // namespace platform::detail

using namespace platform::detail;

NTSTATUS ExCreateCallback(PCALLBACK_OBJECT* callbackObject, POBJECT_ATTRIBUTES objectAttributes, BOOLEAN create,
                          BOOLEAN allowMultipleCallbacks) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ExCreateCallback");
  *callbackObject = nullptr;
  std::u16string name = FromUnicodeString(objectAttributes->ObjectName);
  if (name.empty()) return STATUS_INVALID_PARAMETER;
  if (ShouldFail(platform::Fault::CallbackObject)) return STATUS_INSUFFICIENT_RESOURCES;
  DispatcherGuard lock(DispatcherLock());
  // Names match case-insensitively. "Foo" and "FOO" give the same object, which keeps the first
  // spelling.
  auto it = gCallbacks.named.find(Lower(name));
  if (it != gCallbacks.named.end()) {
    PCALLBACK_OBJECT object = it->second;
    // An untracked object found here is one whose last reference went while permanent, so it is
    // tracked anew rather than referenced.
    lock.unlock();
    if (IsTrackedObject(object))
      ObfReferenceObject(object);
    else
      TrackObject(object, ObjectKind::Callback, [object] { DestroyObject(object); });
    *callbackObject = object;
    return STATUS_SUCCESS;
  }
  if (!create) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto* object =
      new _CALLBACK_OBJECT{name, (objectAttributes->Attributes & OBJ_PERMANENT) != 0, allowMultipleCallbacks != FALSE};
  // The name is entered before the lock is released, so a concurrent create of the same name finds
  // this object.
  gCallbacks.named[Lower(name)] = object;
  lock.unlock();
  TrackObject(object, ObjectKind::Callback, [object] { DestroyObject(object); });
  *callbackObject = object;
  return STATUS_SUCCESS;
}

PVOID ExRegisterCallback(PCALLBACK_OBJECT callbackObject, PCALLBACK_FUNCTION callbackFunction, PVOID callbackContext) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ExRegisterCallback");
  if (!IsTrackedObject(callbackObject)) {
    Violation("ExRegisterCallback on %p, which is not a referenced callback object", (void*)callbackObject);
    return nullptr;
  }
  if (ShouldFail(platform::Fault::CallbackRegistration)) return nullptr;
  DispatcherGuard lock(DispatcherLock());
  // When multiple callbacks are disallowed, a second registration on the same object returns null,
  // as does a refused fault or an untracked object.
  if (!callbackObject->allowMultiple) {
    for (auto& r : gCallbacks.registrations) {
      if (r->object == callbackObject) return nullptr;
    }
  }
  auto registration = std::make_shared<Registration>(Registration{callbackObject, callbackFunction, callbackContext});
  gCallbacks.registrations.push_back(registration);
  // The handle is the Registration's own address, which ExUnregisterCallback matches by pointer.
  return registration.get();
}

void ExUnregisterCallback(PVOID callbackRegistration) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "ExUnregisterCallback");
  ThreadState& self = Self();
  DispatcherGuard lock(DispatcherLock());
  auto it = std::find_if(gCallbacks.registrations.begin(), gCallbacks.registrations.end(),
                         [&](auto& r) { return r.get() == callbackRegistration; });
  if (it == gCallbacks.registrations.end()) {
    lock.unlock();
    Violation("ExUnregisterCallback of %p, which is not registered (unregistered twice?)", callbackRegistration);
    return;
  }
  std::shared_ptr<Registration> registration = *it;
  // The registration is erased and marked removed before waiting, so no new call starts while the
  // running ones finish.
  gCallbacks.registrations.erase(it);
  registration->removed = true;
  // Waiting here would wait on this thread's own call forever. The registration stays removed.
  if (std::count(registration->runners.begin(), registration->runners.end(), &self)) {
    lock.unlock();
    Violation("ExUnregisterCallback from inside the callback it unregisters");
    return;
  }
  gCallbackDone.WaitLocked(lock, [&] { return registration->running == 0; });
}

// The calls run without the lock. The snapshot's shared pointers keep a registration alive even if
// it is unregistered meanwhile, and the registration list may change underneath.
void ExNotifyCallback(PVOID callbackObject, PVOID argument1, PVOID argument2) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "ExNotifyCallback");
  ThreadState& self = Self();
  DispatcherGuard lock(DispatcherLock());
  std::vector<std::shared_ptr<Registration>> snapshot;
  for (auto& r : gCallbacks.registrations) {
    if (r->object == callbackObject) snapshot.push_back(r);
  }
  for (auto& registration : snapshot) {
    // A registration removed after the snapshot was taken is skipped.
    if (registration->removed) continue;
    ++registration->running;
    registration->runners.push_back(&self);
    lock.unlock();
    registration->function(registration->context, argument1, argument2);
    lock.lock();
    auto& runners = registration->runners;
    // Only one entry for this thread is erased, since a callback that notifies the same object
    // again appears once per nested call.
    runners.erase(std::find(runners.begin(), runners.end(), &self));
    if (--registration->running == 0) gCallbackDone.WakeLocked();
  }
}
