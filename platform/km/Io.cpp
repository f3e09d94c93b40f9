// Driver and device objects, IRPs with stack locations, IoCallDriver and completion, cancel,
// reuse, built device-control requests and METHOD_BUFFERED copy-back.
#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include <testing/io.h>

#include "Io.h"
#include "Sched.h"

namespace platform::detail {
namespace {

// Per-device state hung off LayerState. lower is set by IoAttachDeviceToDeviceStack and cleared by
// IoDetachDevice. deleted is set by IoDeleteDevice while the memory stays allocated. onDeleted
// runs at most once, either in IoDeleteDevice or in the final cleanup.
struct DeviceRecord {
  PDEVICE_OBJECT lower = nullptr;
  bool deleted = false;
  std::function<void()> onDeleted;
};

// Holds the driver object and its extension in one allocation. The object's LayerState points back
// here, so DeleteDriverObject frees both together.
struct DriverRecord {
  DRIVER_OBJECT object;
  DRIVER_EXTENSION extension;
  std::u16string name;
  std::u16string registryPath;
};

// Registries guarded by gIoMutex and checked by CheckIo for leaks. Each IRP's serial separates it
// from a later IRP that gets the same address after a free.
struct IoState {
  std::map<PIRP, IrpRecord*> irps;
  std::set<PDRIVER_OBJECT> drivers;
  std::set<PDEVICE_OBJECT> devices;
  std::set<PFILE_OBJECT> files;
  std::map<PFILE_OBJECT, std::function<void()>> fileReleases;
  uint64_t nextSerial = 1;
};
std::mutex gIoMutex;
IoState gIo;
KSPIN_LOCK gCancelLock = 0;

// The default dispatch for every major function a driver leaves unset. It completes the IRP
// itself, so callers still see a normal completion.
NTSTATUS InvalidRequest(PDEVICE_OBJECT, PIRP irp) {
  irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
  irp->IoStatus.Information = 0;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return STATUS_INVALID_DEVICE_REQUEST;
}

// Stack locations sit directly after the IRP header, in the same block that NewIrp sizes for
// StackCount of them.
PIO_STACK_LOCATION Locations(PIRP irp) { return reinterpret_cast<PIO_STACK_LOCATION>(irp + 1); }

// Places the IRP one past its last location, because IoCallDriver decrements before dispatching.
// With StackCount 2, CurrentLocation becomes 3, and the first call lands on location 2, which is
// Locations(irp)+1.
void ResetStackPosition(PIRP irp) {
  irp->CurrentLocation = static_cast<CHAR>(irp->StackCount + 1);
  irp->Tail.Overlay.CurrentStackLocation = Locations(irp) + irp->StackCount;
}

// Copies the system buffer to the caller's output for buffered requests. Warning statuses still
// copy; only error statuses skip it. Information above the output length is reported and clipped:
// 40 bytes against an output of 32 copies 32.
void CopyBack(PIRP irp, IrpRecord& record) {
  if (!record.buffered || NT_ERROR(irp->IoStatus.Status)) return;
  ULONG_PTR information = irp->IoStatus.Information;
  // Without a system buffer nothing is copied: Information is the size a query answers.
  if (record.systemBuffer == nullptr) return;
  if (information > record.outputLength) {
    Violation("METHOD_BUFFERED request 0x%X completed with Information %llu above the output length %u",
              record.ioControlCode, (unsigned long long)information, record.outputLength);
    information = record.outputLength;
  }
  if (information && record.userOutput) std::memcpy(record.userOutput, record.systemBuffer, information);
}

// Ends a completion that has passed every stack location, in the way each kind of owner expects.
void FinishAtTop(PIRP irp, IrpRecord& record) {
  switch (record.origin) {
    case IrpOrigin::Driver:
      record.state = IrpState::Completed;
      Violation(
          "IRP %p, allocated with IoAllocateIrp, completed past its last stack location: its completion "
          "routine must return STATUS_MORE_PROCESSING_REQUIRED",
          (void*)irp);
      return;
    case IrpOrigin::BuiltIoctl: {
      CopyBack(irp, record);
      // The event pointer is saved before the record is freed. The event is set last, so a thread
      // woken by it never finds the IRP half torn down.
      if (record.userIosb) *record.userIosb = irp->IoStatus;
      PKEVENT event = record.userEvent;
      FreeIrpRecord(irp);
      if (event) KeSetEvent(event, IO_NO_INCREMENT, FALSE);
      return;
    }
    case IrpOrigin::Harness: {
      CopyBack(irp, record);
      // With the waiter's wake, under the lock its check takes: no time moves in between.
      DispatcherGuard lock(DispatcherLock());
      record.state = IrpState::Completed;
      if (record.waiter) MarkRunnable(*record.waiter);
      return;
    }
    case IrpOrigin::Callback: {
      record.state = IrpState::Completed;
      // The callback is moved out first, so it stays alive on this stack even if calling it frees
      // the IRP and its record.
      auto done = std::move(record.onComplete);
      done(irp);
      return;
    }
  }
}

// Between runs only the cancel spin lock is reset; leftover objects are reported by CheckIo
// instead.
void ResetIo() {
  std::lock_guard<std::mutex> guard(gIoMutex);
  gCancelLock = 0;
}

// Reports every IRP, driver object and file object still registered, and every device not deleted.
// Outstanding IRPs are counted separately within the unfreed total.
void CheckIo(std::vector<std::string>& problems) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  size_t outstanding = 0;
  for (auto& [irp, record] : gIo.irps) {
    if (record->state == IrpState::InFlight) ++outstanding;
  }
  if (!gIo.irps.empty())
    problems.push_back(Format("%zu IRP(s) not freed (%zu still outstanding)", gIo.irps.size(), outstanding));
  for (PDEVICE_OBJECT device : gIo.devices) {
    auto* record = static_cast<DeviceRecord*>(device->LayerState);
    if (!record->deleted) problems.push_back(Format("device object %p was never deleted", (void*)device));
  }
  if (!gIo.drivers.empty()) problems.push_back(Format("%zu driver object(s) not deleted", gIo.drivers.size()));
  if (!gIo.files.empty()) problems.push_back(Format("%zu file object(s) not deleted", gIo.files.size()));
}

const bool gRegistered = RegisterModule({"io", ResetIo, CheckIo});

}  // namespace

// Returns nullptr for any pointer that is not a registered IRP, including one that has already
// been freed.
IrpRecord* RecordOf(PIRP irp) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  auto it = gIo.irps.find(irp);
  return it == gIo.irps.end() ? nullptr : it->second;
}

// Checks the address and the serial together, so an IRP freed and replaced by a new one at the
// same address counts as gone.
bool IrpAlive(PIRP irp, uint64_t serial) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  auto it = gIo.irps.find(irp);
  return it != gIo.irps.end() && it->second->serial == serial;
}

// After a completion routine returns STATUS_MORE_PROCESSING_REQUIRED, the IRP goes to Completed at
// the top, or back to InFlight below it, where it will be completed again. Nothing happens if the
// IRP was freed or the address reused.
void HandBackIrp(PIRP irp, uint64_t serial, bool atTop) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  auto it = gIo.irps.find(irp);
  if (it == gIo.irps.end() || it->second->serial != serial) return;
  IrpRecord* record = it->second;
  if (record->state == IrpState::Completing) record->state = atTop ? IrpState::Completed : IrpState::InFlight;
}

PIRP NewIrp(CCHAR stackSize, IrpOrigin origin) {
  // A stack size below 1 is reported and raised to 1, so every IRP has at least one location.
  if (stackSize < 1) {
    Violation("an IRP with %d stack locations", stackSize);
    stackSize = 1;
  }
  size_t bytes = sizeof(IRP) + static_cast<size_t>(stackSize) * sizeof(IO_STACK_LOCATION);
  auto* irp = static_cast<PIRP>(::operator new(bytes));
  std::memset(irp, 0, bytes);
  irp->Type = 6;
  irp->Size = static_cast<USHORT>(bytes);
  irp->StackCount = stackSize;
  ResetStackPosition(irp);
  InitializeListHead(&irp->ThreadListEntry);
  auto* record = new IrpRecord;
  record->origin = origin;
  // The process and its 32-bit flag are captured at allocation; Request::FromProcess can replace
  // them later.
  record->process = PsGetCurrentProcess();
  record->is32bit = record->process->Is32Bit != 0;
  irp->LayerState = record;
  irp->Tail.Overlay.Thread = KeGetCurrentThread();
  std::lock_guard<std::mutex> guard(gIoMutex);
  record->serial = gIo.nextSerial++;
  gIo.irps[irp] = record;
  return irp;
}

// Unregisters under the lock, then frees outside it. An unknown IRP returns with nothing freed, so
// a second call does nothing.
void FreeIrpRecord(PIRP irp) {
  IrpRecord* record;
  {
    std::lock_guard<std::mutex> guard(gIoMutex);
    auto it = gIo.irps.find(irp);
    if (it == gIo.irps.end()) return;
    record = it->second;
    gIo.irps.erase(it);
  }
  if (record->ownsSystemBuffer) std::free(record->systemBuffer);
  delete record;
  ::operator delete(irp);
}

// Fills the next stack location for a device control. METHOD_NEITHER passes the raw pointers.
// Every other method gets a zeroed system buffer of max(input, output) with the input copied in:
// input 8 and output 32 give 32 bytes, of which the first 8 are input.
void SetupBuffers(PIRP irp, IrpRecord& record, ULONG code, PVOID input, ULONG inputLength, PVOID output,
                  ULONG outputLength) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->Parameters.DeviceIoControl.IoControlCode = code;
  next->Parameters.DeviceIoControl.InputBufferLength = inputLength;
  next->Parameters.DeviceIoControl.OutputBufferLength = outputLength;
  record.ioControlCode = code;
  record.outputLength = outputLength;
  record.userOutput = output;
  if (METHOD_FROM_CTL_CODE(code) == METHOD_NEITHER) {
    next->Parameters.DeviceIoControl.Type3InputBuffer = input;
    irp->UserBuffer = output;
    return;
  }
  record.buffered = true;
  ULONG size = std::max(inputLength, outputLength);
  // With both lengths 0 the request is still marked buffered but has no system buffer, so CopyBack
  // returns early.
  if (size == 0) return;
  record.systemBuffer = std::malloc(size);
  record.ownsSystemBuffer = true;
  std::memset(record.systemBuffer, 0, size);
  if (inputLength && input) std::memcpy(record.systemBuffer, input, inputLength);
  irp->AssociatedIrp.SystemBuffer = record.systemBuffer;
  irp->UserBuffer = output;
}

DeviceRecord* DeviceRecordOf(PDEVICE_OBJECT device) { return static_cast<DeviceRecord*>(device->LayerState); }

PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device) { return DeviceRecordOf(device)->lower; }

// Replaces any earlier callback; only the last one set will run.
void OnDeviceDeleted(PDEVICE_OBJECT device, std::function<void()> release) {
  DeviceRecordOf(device)->onDeleted = std::move(release);
}

void OnFileDeleted(PFILE_OBJECT file, std::function<void()> release) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  gIo.fileReleases[file] = std::move(release);
}

// Removes the callback so DeleteFileObject will not run it, and returns an empty function when
// none is set.
std::function<void()> TakeFileRelease(PFILE_OBJECT file) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  auto it = gIo.fileReleases.find(file);
  if (it == gIo.fileReleases.end()) return nullptr;
  std::function<void()> release = std::move(it->second);
  gIo.fileReleases.erase(it);
  return release;
}

}  // namespace platform::detail

using namespace platform::detail;

// ---------------------------------------------------------------------------------------------
// IRPs
PIRP IoAllocateIrp(CCHAR stackSize, BOOLEAN) {
  // With IRP fault injection on it returns nullptr, as a real allocation failure would.
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoAllocateIrp");
  if (ShouldFail(platform::Fault::Irp)) return nullptr;
  return NewIrp(stackSize, IrpOrigin::Driver);
}

// Only an allocated, not outstanding IRP from IoAllocateIrp may be freed here. Each failed check
// is reported, and the IRP is left untouched.
void IoFreeIrp(PIRP irp) {
  IrpRecord* record = RecordOf(irp);
  if (!record) {
    Violation("IoFreeIrp of %p, which is not an allocated IRP (freed twice?)", (void*)irp);
    return;
  }
  if (record->state == IrpState::InFlight) {
    Violation("IoFreeIrp of IRP %p that is still outstanding", (void*)irp);
    return;
  }
  if (record->origin != IrpOrigin::Driver) {
    Violation("IoFreeIrp of IRP %p that the I/O manager owns", (void*)irp);
    return;
  }
  FreeIrpRecord(irp);
}

// Clears every stack location and per-request field, sets the new status and puts the IRP back at
// Idle. The record and serial are kept, so the same IRP can be sent again.
void IoReuseIrp(PIRP irp, NTSTATUS status) {
  IrpRecord* record = RecordOf(irp);
  if (!record) {
    Violation("IoReuseIrp of %p, which is not an allocated IRP", (void*)irp);
    return;
  }
  if (record->state == IrpState::InFlight) {
    Violation("IoReuseIrp of IRP %p that is still outstanding", (void*)irp);
    return;
  }
  std::memset(Locations(irp), 0, static_cast<size_t>(irp->StackCount) * sizeof(IO_STACK_LOCATION));
  irp->Flags = 0;
  irp->MdlAddress = nullptr;
  irp->AssociatedIrp.SystemBuffer = nullptr;
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = 0;
  irp->PendingReturned = FALSE;
  irp->Cancel = FALSE;
  irp->CancelRoutine = nullptr;
  irp->UserBuffer = nullptr;
  std::memset(&irp->Tail.Overlay.DriverContext, 0, sizeof(irp->Tail.Overlay.DriverContext));
  ResetStackPosition(irp);
  record->state = IrpState::Idle;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT deviceObject, PIRP irp) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCallDriver");
  IrpRecord* record = RecordOf(irp);
  if (!record) {
    Violation("IoCallDriver with %p, which is not an IRP", (void*)irp);
    return STATUS_INVALID_PARAMETER;
  }
  if (!platform::IsLiveDevice(deviceObject)) {
    Violation("IoCallDriver to %p, which is not a live device object", (void*)deviceObject);
    return STATUS_NO_SUCH_DEVICE;
  }
  // A completed, not reused IRP is reported, but the call still goes ahead.
  if (record->state == IrpState::Completed) {
    Violation("IoCallDriver with IRP %p that was completed and not reused", (void*)irp);
  }
  // CurrentLocation 1 means every location is already in use. With StackCount 1, the first call
  // moves it from 2 to 1, and a second call without reuse fails here.
  if (irp->CurrentLocation <= 1) {
    Violation("IoCallDriver with IRP %p that has no stack location left for device %p", (void*)irp,
              (void*)deviceObject);
    return STATUS_INVALID_PARAMETER;
  }
  record->state = IrpState::InFlight;
  irp->CurrentLocation--;
  irp->Tail.Overlay.CurrentStackLocation--;
  PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
  stack->DeviceObject = deviceObject;
  // The dispatch comes from the driver of the device being called; a null entry falls back to
  // InvalidRequest.
  PDRIVER_DISPATCH dispatch = deviceObject->DriverObject->MajorFunction[stack->MajorFunction];
  if (!dispatch) dispatch = InvalidRequest;
  return dispatch(deviceObject, irp);
}

// Walks the stack upward from the current location. Each location's completion routine, which the
// layer above set, is called with the device of the location above it, or null at the top. Only
// after every location is passed does FinishAtTop run.
void IofCompleteRequest(PIRP irp, CCHAR) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCompleteRequest");
  IrpRecord* record = RecordOf(irp);
  if (!record) {
    Violation("IoCompleteRequest of %p, which is not an IRP (freed?)", (void*)irp);
    return;
  }
  if (record->state != IrpState::InFlight) {
    Violation("IoCompleteRequest of IRP %p that is not outstanding (completed twice?)", (void*)irp);
    return;
  }
  if (irp->IoStatus.Status == STATUS_PENDING) Violation("IoCompleteRequest of IRP %p with STATUS_PENDING", (void*)irp);
  if (irp->CancelRoutine) Violation("IoCompleteRequest of IRP %p with its cancel routine still set", (void*)irp);
  record->state = IrpState::Completing;
  uint64_t serial = record->serial;
  while (irp->CurrentLocation <= irp->StackCount) {
    PIO_STACK_LOCATION stack = irp->Tail.Overlay.CurrentStackLocation;
    // PendingReturned reflects the location being left, so a completion routine sees whether that
    // lower layer returned STATUS_PENDING.
    irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) != 0;
    PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
    PVOID context = stack->Context;
    UCHAR control = stack->Control;
    irp->CurrentLocation++;
    irp->Tail.Overlay.CurrentStackLocation++;
    bool atTop = irp->CurrentLocation > irp->StackCount;
    PDEVICE_OBJECT upper = atTop ? nullptr : irp->Tail.Overlay.CurrentStackLocation->DeviceObject;
    NTSTATUS status = irp->IoStatus.Status;
    // A routine runs when its success or error flag matches the status, or when the IRP was
    // cancelled and it asked for cancel.
    bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                              (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                              (irp->Cancel && (control & SL_INVOKE_ON_CANCEL)));
    if (invoke) {
      KIRQL before = KeGetCurrentIrql();
      NTSTATUS result = routine(upper, irp, context);
      if (KeGetCurrentIrql() != before)
        Violation("a completion routine changed the IRQL from %u to %u", before, KeGetCurrentIrql());
      if (result == STATUS_MORE_PROCESSING_REQUIRED) {
        // The routine's driver owns the IRP again (below the top it completes it once more) and
        // may free it on another thread at once: the record is only touched while it is alive.
        HandBackIrp(irp, serial, atTop);
        return;
      }
      // Any other result continues the walk, unless the routine freed the IRP, in which case the
      // record must not be touched again.
      if (!IrpAlive(irp, serial)) return;
    } else if (irp->PendingReturned && !atTop) {
      // With no routine run, the pending mark is copied to the location now current, so the flag
      // keeps moving up the stack.
      IoMarkIrpPending(irp);
    }
  }
  FinishAtTop(irp, *record);
}

// Sets Cancel before taking the cancel routine, so a routine set later can still see the flag.
// With no routine it returns FALSE. Otherwise the routine is called with the cancel spin lock held
// and the saved IRQL in CancelIrql.
BOOLEAN IoCancelIrp(PIRP irp) {
  RequireIrqlAtMost(DISPATCH_LEVEL, "IoCancelIrp");
  if (!RecordOf(irp)) {
    Violation("IoCancelIrp of %p, which is not an IRP", (void*)irp);
    return FALSE;
  }
  KIRQL irql;
  IoAcquireCancelSpinLock(&irql);
  irp->Cancel = TRUE;
  PDRIVER_CANCEL routine = IoSetCancelRoutine(irp, nullptr);
  if (!routine) {
    IoReleaseCancelSpinLock(irql);
    return FALSE;
  }
  irp->CancelIrql = irql;
  // When the IRP is Idle or past its top, no location is current, so the routine gets a null
  // device.
  PDEVICE_OBJECT device =
      irp->CurrentLocation <= irp->StackCount ? irp->Tail.Overlay.CurrentStackLocation->DeviceObject : nullptr;
  routine(device, irp);  // releases the cancel spin lock
  return TRUE;
}

void IoAcquireCancelSpinLock(PKIRQL irql) { KeAcquireSpinLock(&gCancelLock, irql); }
void IoReleaseCancelSpinLock(KIRQL irql) { KeReleaseSpinLock(&gCancelLock, irql); }

// Builds an IRP sized for the device's stack and owned by the I/O manager. On completion its
// output is copied back, the status block written, the IRP freed, and the event set last.
PIRP IoBuildDeviceIoControlRequest(ULONG ioControlCode, PDEVICE_OBJECT deviceObject, PVOID inputBuffer,
                                   ULONG inputBufferLength, PVOID outputBuffer, ULONG outputBufferLength,
                                   BOOLEAN internalDeviceIoControl, PKEVENT event, PIO_STATUS_BLOCK ioStatusBlock) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
  if (ShouldFail(platform::Fault::Irp)) return nullptr;
  PIRP irp = NewIrp(deviceObject->StackSize, IrpOrigin::BuiltIoctl);
  IrpRecord& record = *static_cast<IrpRecord*>(irp->LayerState);
  record.userEvent = event;
  record.userIosb = ioStatusBlock;
  irp->RequestorMode = KernelMode;
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
  next->MajorFunction = internalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  SetupBuffers(irp, record, ioControlCode, inputBuffer, inputBufferLength, outputBuffer, outputBufferLength);
  return irp;
}

// A null or unknown IRP falls back to the current process.
BOOLEAN IoIs32bitProcess(PIRP irp) {
  IrpRecord* record = irp ? RecordOf(irp) : nullptr;
  if (record) return record->is32bit ? TRUE : FALSE;
  return PsGetCurrentProcess()->Is32Bit ? TRUE : FALSE;
}

// ---------------------------------------------------------------------------------------------
// Device objects
NTSTATUS IoCreateDevice(PDRIVER_OBJECT driverObject, ULONG deviceExtensionSize, PUNICODE_STRING, DEVICE_TYPE deviceType,
                        ULONG deviceCharacteristics, BOOLEAN, PDEVICE_OBJECT* deviceObject) {
  RequireIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
  *deviceObject = nullptr;
  if (ShouldFail(platform::Fault::Pool)) return STATUS_INSUFFICIENT_RESOURCES;
  // The header is rounded up to 16 bytes so the extension after it is 16-byte aligned. calloc
  // leaves the extension zeroed.
  size_t header = ALIGN_UP_BY(sizeof(DEVICE_OBJECT), 16);
  auto* block = static_cast<unsigned char*>(std::calloc(1, header + deviceExtensionSize));
  auto* device = reinterpret_cast<PDEVICE_OBJECT>(block);
  device->Type = 3;
  device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + deviceExtensionSize);
  device->DriverObject = driverObject;
  device->DeviceExtension = deviceExtensionSize ? block + header : nullptr;
  device->DeviceType = deviceType;
  device->Characteristics = deviceCharacteristics;
  device->Flags = DO_DEVICE_INITIALIZING;
  // A new device needs one location. IoAttachDeviceToDeviceStack raises this to one more than the
  // device below.
  device->StackSize = 1;
  device->LayerState = new DeviceRecord;
  // New devices go to the head of the driver's DeviceObject list.
  device->NextDevice = driverObject->DeviceObject;
  driverObject->DeviceObject = device;
  // The cleanup given to TrackObject unregisters the device and runs any onDeleted that
  // IoDeleteDevice did not already run. It then frees the record, forgets the device node and
  // frees the block.
  TrackObject(device, ObjectKind::Device, [device] {
    {
      std::lock_guard<std::mutex> guard(gIoMutex);
      gIo.devices.erase(device);
    }
    DeviceRecord* record = DeviceRecordOf(device);
    if (record->onDeleted) record->onDeleted();
    delete record;
    ForgetDeviceNode(device);
    std::free(device);
  });
  {
    std::lock_guard<std::mutex> guard(gIoMutex);
    gIo.devices.insert(device);
  }
  *deviceObject = device;
  return STATUS_SUCCESS;
}

// Reports devices still attached either way but deletes them anyway. It unlinks the device from
// its driver's list and marks it deleted, so IsLiveDevice turns false. It runs onDeleted now, then
// drops the reference.
void IoDeleteDevice(PDEVICE_OBJECT deviceObject) {
  if (!platform::IsLiveDevice(deviceObject)) {
    Violation("IoDeleteDevice of %p, which is not a live device object (deleted twice?)", (void*)deviceObject);
    return;
  }
  DeviceRecord* record = DeviceRecordOf(deviceObject);
  if (record->lower)
    Violation("IoDeleteDevice of device %p that is still attached to %p", (void*)deviceObject, (void*)record->lower);
  if (deviceObject->AttachedDevice)
    Violation("IoDeleteDevice of device %p that has a device attached above it", (void*)deviceObject);
  PDEVICE_OBJECT* link = &deviceObject->DriverObject->DeviceObject;
  while (*link && *link != deviceObject) link = &(*link)->NextDevice;
  if (*link) *link = deviceObject->NextDevice;
  record->deleted = true;
  if (record->onDeleted) std::exchange(record->onDeleted, nullptr)();
  ObfDereferenceObject(deviceObject);
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT sourceDevice, PDEVICE_OBJECT targetDevice) {
  // Attaches above the current top of the target's stack, not to the target itself. If A already
  // sits above the target with StackSize 2, the source gets StackSize 3 and lower = A, and A is
  // returned.
  PDEVICE_OBJECT top = platform::TopOfStack(targetDevice);
  top->AttachedDevice = sourceDevice;
  sourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
  DeviceRecordOf(sourceDevice)->lower = top;
  return top;
}

void IoDetachDevice(PDEVICE_OBJECT targetDevice) {
  // The device detached is the one directly above the target, and its lower link is cleared to
  // match.
  PDEVICE_OBJECT above = targetDevice->AttachedDevice;
  if (!above) {
    Violation("IoDetachDevice of device %p that has nothing attached", (void*)targetDevice);
    return;
  }
  DeviceRecordOf(above)->lower = nullptr;
  targetDevice->AttachedDevice = nullptr;
}

// The returned top device carries an added reference that the caller must release.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT deviceObject) {
  PDEVICE_OBJECT top = platform::TopOfStack(deviceObject);
  ObfReferenceObject(top);
  return top;
}

// ---------------------------------------------------------------------------------------------
// The host's side
namespace platform {

// Every major function starts as InvalidRequest, and the registry path is the services key
// followed by the name.
PDRIVER_OBJECT CreateDriverObject(const std::u16string& name) {
  auto* record = new DriverRecord{};
  record->name = name;
  record->registryPath = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + name;
  PDRIVER_OBJECT driver = &record->object;
  driver->Type = 4;
  driver->Size = sizeof(DRIVER_OBJECT);
  driver->DriverExtension = &record->extension;
  record->extension.DriverObject = driver;
  driver->LayerState = record;
  for (auto& entry : driver->MajorFunction) entry = InvalidRequest;
  std::lock_guard<std::mutex> guard(gIoMutex);
  gIo.drivers.insert(driver);
  return driver;
}

std::u16string DriverRegistryPath(PDRIVER_OBJECT driver) {
  return static_cast<DriverRecord*>(driver->LayerState)->registryPath;
}

void DeleteDriverObject(PDRIVER_OBJECT driver) {
  // Leftover device objects are reported, but the record is freed anyway.
  if (driver->DeviceObject) Violation("the driver object is deleted with device objects left");
  {
    std::lock_guard<std::mutex> guard(gIoMutex);
    gIo.drivers.erase(driver);
  }
  delete static_cast<DriverRecord*>(driver->LayerState);
}

PDEVICE_OBJECT TopOfStack(PDEVICE_OBJECT device) {
  while (device->AttachedDevice) device = device->AttachedDevice;
  return device;
}

bool IsLiveDevice(PDEVICE_OBJECT device) {
  std::lock_guard<std::mutex> guard(gIoMutex);
  // Membership is checked first, so an unknown pointer is never dereferenced for its record.
  return gIo.devices.count(device) && !static_cast<DeviceRecord*>(device->LayerState)->deleted;
}

PFILE_OBJECT CreateFileObject(PDEVICE_OBJECT device, const std::u16string& fileName) {
  auto* file = new FILE_OBJECT{};
  file->Type = 5;
  file->Size = sizeof(FILE_OBJECT);
  file->DeviceObject = device;
  // The name string is owned through LayerState, and FileName points into it. Length is in bytes,
  // and MaximumLength equals Length, so there is no spare room.
  auto* name = new std::u16string(fileName);
  file->LayerState = name;
  file->FileName.Buffer = name->data();
  file->FileName.Length = static_cast<USHORT>(name->size() * sizeof(WCHAR));
  file->FileName.MaximumLength = file->FileName.Length;
  std::lock_guard<std::mutex> guard(gIoMutex);
  gIo.files.insert(file);
  return file;
}

void DeleteFileObject(PFILE_OBJECT file) {
  // The release callback is taken under the lock and run outside it, so it may call back into this
  // layer.
  std::function<void()> release;
  {
    std::lock_guard<std::mutex> guard(gIoMutex);
    gIo.files.erase(file);
    auto it = gIo.fileReleases.find(file);
    if (it != gIo.fileReleases.end()) {
      release = std::move(it->second);
      gIo.fileReleases.erase(it);
    }
  }
  // What the driver tied to a file it never saw closed goes with the file's last reference.
  if (release) release();
  delete static_cast<std::u16string*>(file->LayerState);
  delete file;
}

// Builds a harness IRP as if from user mode. A PnP request starts at STATUS_NOT_SUPPORTED, so a
// stack that handles nothing passes that status back unchanged.
Request::Request(PDEVICE_OBJECT target, UCHAR majorFunction, UCHAR minorFunction)
    : target_(target), irp_(NewIrp(target->StackSize, IrpOrigin::Harness)) {
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp_);
  next->MajorFunction = majorFunction;
  next->MinorFunction = minorFunction;
  irp_->RequestorMode = UserMode;
  irp_->IoStatus.Status = majorFunction == IRP_MJ_PNP ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

Request::~Request() {
  IrpRecord* record = RecordOf(irp_);
  if (record && record->state == IrpState::InFlight) {
    Violation("a request (major 0x%02X) was still outstanding when its sender gave up on it", Stack()->MajorFunction);
    return;  // the driver still owns it; leaking is safer than freeing it under the driver
  }
  FreeIrpRecord(irp_);
}

// Sets both the stack location's file and the IRP's original file object.
Request& Request::File(PFILE_OBJECT file) {
  Stack()->FileObject = file;
  irp_->Tail.Overlay.OriginalFileObject = file;
  return *this;
}

Request& Request::FromProcess(PEPROCESS process) {
  IrpRecord* record = RecordOf(irp_);
  record->process = process;
  record->is32bit = process->Is32Bit != 0;
  return *this;
}

// Copies into the output storage that DeviceControl sized; bytes beyond that size are dropped.
Request& Request::OutputBytes(const std::vector<uint8_t>& bytes) {
  std::copy_n(bytes.begin(), std::min(bytes.size(), output_.size()), output_.begin());
  return *this;
}

// Input and output live in members of the Request, so the pointers given to SetupBuffers stay
// valid for as long as the IRP does. Call this before Send, while Stack() still names the next
// location.
Request& Request::DeviceControl(ULONG code, const std::vector<uint8_t>& input, ULONG outputLength, bool internal) {
  input_ = input;
  output_.assign(outputLength, 0);
  Stack()->MajorFunction = internal ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
  SetupBuffers(irp_, *RecordOf(irp_), code, input_.empty() ? nullptr : input_.data(), static_cast<ULONG>(input_.size()),
               output_.empty() ? nullptr : output_.data(), outputLength);
  return *this;
}

// Before sending, this returns the location IoCallDriver will use. Afterwards it returns the last
// location, which the first call used.
PIO_STACK_LOCATION Request::Stack() const {
  IrpRecord* record = RecordOf(irp_);
  if (record && record->state == IrpState::Idle) return IoGetNextIrpStackLocation(irp_);
  return Locations(irp_) + (irp_->StackCount - 1);
}

// Sends under the recorded process. If the result is not STATUS_PENDING, the dispatch must already
// have completed the IRP, and with the same status it returned; otherwise this is reported.
NTSTATUS Request::Send() {
  IrpRecord* record = RecordOf(irp_);
  PEPROCESS process = record->process;
  ScopedProcess scope(process);
  NTSTATUS status = IoCallDriver(target_, irp_);
  if (status != STATUS_PENDING) {
    if (record->state != IrpState::Completed) {
      Violation("a dispatch routine returned 0x%08X without completing the IRP or returning STATUS_PENDING", status);
    } else if (status != irp_->IoStatus.Status) {
      Violation("a dispatch routine returned 0x%08X but completed the IRP with 0x%08X", status, irp_->IoStatus.Status);
    }
  }
  return status;
}

bool Request::Completed() const {
  IrpRecord* record = RecordOf(irp_);
  return record && record->state == IrpState::Completed;
}

namespace {

// On the virtual clock the waiter counts as waiting in the layer until the completion wakes it:
// time moves while it waits, and stops at the completion however late the waiter looks.
bool WaitOnVirtualClock(IrpRecord& record, std::chrono::steady_clock::time_point until) {
  ThreadState& self = Self();
  DispatcherGuard lock(DispatcherLock());
  record.waiter = &self;
  bool completed = false;
  // Stops on completion or when the real-time deadline passes, whichever comes first.
  while (!(completed = record.state == IrpState::Completed) && std::chrono::steady_clock::now() <= until) {
    MarkBlocked(self);  // may move virtual time, and with it complete the IRP
    // The check is repeated because MarkBlocked alone may have completed the IRP; in that case the
    // loop skips the sleep.
    if (record.state == IrpState::Completed) continue;
    // The lock is dropped while sleeping so the Harness completion in FinishAtTop can take it and
    // mark the IRP completed.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lock.lock();
  }
  // The waiter is cleared before the thread goes back to runnable, so a later completion does not
  // wake it.
  record.waiter = nullptr;
  MarkRunnable(self);
  return completed;
}

}  // namespace

// realTimeLimitMs bounds the wait in real time under either clock. Only harness IRPs on the
// virtual clock take the waiter path.
bool Request::Wait(int realTimeLimitMs) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(realTimeLimitMs);
  IrpRecord* record = RecordOf(irp_);
  if (record && record->origin == IrpOrigin::Harness && GetClockMode() == ClockMode::Virtual)
    return WaitOnVirtualClock(*record, until);
  // The completion may need virtual time to move, which it does only while its threads wait.
  ScopedExternalWait waiting;
  while (!Completed()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // On the virtual clock it lets the layer idle for up to 50 ms so virtual time can advance; on
    // the real clock it simply sleeps.
    if (GetClockMode() == ClockMode::Virtual)
      WaitUntilIdle(50);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!Completed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Returns true only if a cancel routine was set and has been called.
bool Request::Cancel() { return IoCancelIrp(irp_) != FALSE; }
NTSTATUS Request::Status() const { return irp_->IoStatus.Status; }
ULONG_PTR Request::Information() const { return irp_->IoStatus.Information; }

// Sends to the top of the device's stack. On a timeout it returns STATUS_IO_TIMEOUT, and the
// Request destructor then finds the IRP outstanding.
NTSTATUS SendPnp(PDEVICE_OBJECT device, UCHAR minorFunction) {
  Request request(TopOfStack(device), IRP_MJ_PNP, minorFunction);
  NTSTATUS status = request.Send();
  if (status == STATUS_PENDING && !request.Wait()) {
    Violation("a PnP request (minor 0x%02X) did not complete", minorFunction);
    return STATUS_IO_TIMEOUT;
  }
  return request.Status();
}

static NTSTATUS SendPower(PDEVICE_OBJECT device, POWER_STATE_TYPE type, POWER_STATE state, UCHAR minorFunction) {
  Request request(TopOfStack(device), IRP_MJ_POWER, minorFunction);
  // The power parameters are written through Stack() before Send, so they land on the location the
  // dispatch will read.
  request.Stack()->Parameters.Power.Type = type;
  request.Stack()->Parameters.Power.State = state;
  NTSTATUS status = request.Send();
  if (status == STATUS_PENDING && !request.Wait()) {
    Violation("a power request did not complete");
    return STATUS_IO_TIMEOUT;
  }
  return request.Status();
}

NTSTATUS SendDevicePower(PDEVICE_OBJECT device, DEVICE_POWER_STATE state, UCHAR minorFunction) {
  POWER_STATE power;
  power.DeviceState = state;
  return SendPower(device, DevicePowerState, power, minorFunction);
}

// System power requests always use IRP_MN_SET_POWER.
NTSTATUS SendSystemPower(PDEVICE_OBJECT device, SYSTEM_POWER_STATE state) {
  POWER_STATE power;
  power.SystemState = state;
  return SendPower(device, SystemPowerState, power, IRP_MN_SET_POWER);
}

}  // namespace platform
