// I/O manager internals shared with PnP, power and PortCls.
#pragma once

#include <functional>

#include "Layer.h"

namespace platform::detail {

enum class IrpOrigin { Driver, Harness, BuiltIoctl, Callback };
enum class IrpState { Idle, InFlight, Completing, Completed };

struct IrpRecord {
  uint64_t serial = 0;
  IrpOrigin origin = IrpOrigin::Driver;
  IrpState state = IrpState::Idle;
  PEPROCESS process = nullptr;
  bool is32bit = false;
  bool buffered = false;
  ULONG ioControlCode = 0;
  ULONG outputLength = 0;
  PVOID userOutput = nullptr;
  PVOID systemBuffer = nullptr;
  bool ownsSystemBuffer = false;
  PKEVENT userEvent = nullptr;
  PIO_STATUS_BLOCK userIosb = nullptr;
  std::function<void(PIRP)> onComplete;  // IrpOrigin::Callback: runs at the top, then owns the IRP
  ThreadState* waiter = nullptr;         // IrpOrigin::Harness: a Request::Wait on the virtual clock
};

IrpRecord* RecordOf(PIRP irp);
bool IrpAlive(PIRP irp, uint64_t serial);
PIRP NewIrp(CCHAR stackSize, IrpOrigin origin);
void FreeIrpRecord(PIRP irp);
PDEVICE_OBJECT LowerOf(PDEVICE_OBJECT device);
// Drops what PnP keeps of a device object as its memory goes: an object made later at the same
// address is a device of its own, and an interface link of the old one leads nowhere.
void ForgetDeviceNode(PDEVICE_OBJECT device);
// Runs once when the device object is deleted, as a device extension's contents go with it.
void OnDeviceDeleted(PDEVICE_OBJECT device, std::function<void()> release);
// Runs once when the file object is deleted, unless taken before: what a driver keeps for an
// open file goes with it, closed or not.
void OnFileDeleted(PFILE_OBJECT file, std::function<void()> release);
// The release set for the file, no longer run at deletion (its close runs it); empty when none.
std::function<void()> TakeFileRelease(PFILE_OBJECT file);

}  // namespace platform::detail
