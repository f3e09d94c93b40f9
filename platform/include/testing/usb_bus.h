// The stand-in USB stack below a function driver: a physical device object whose internal
// device-control and Plug and Play requests are served from a virtual USB device. Nothing
// here exists on Windows; tests and the driver host use it to plug devices in and script the
// bus (port status answers, idle notification, bus time).
#pragma once

#include <cstdint>
#include <functional>

#include "../usbdlib.h"
#include "../usbioctl.h"

namespace platform::usb {

struct SetupPacket {
  UCHAR requestType;
  UCHAR request;
  USHORT value;
  USHORT index;
  USHORT length;
};

struct ControlAnswer {
  USBD_STATUS status;  // USBD_STATUS_SUCCESS, _STALL_PID, _DEVICE_GONE, ...
  ULONG transferred;   // bytes of the data stage moved
  ULONG delayMs;       // the request completes this much later on the layer's clock
};

// What the bus needs of a device. Control runs on the submitting thread.
class VirtualDevice {
 public:
  virtual ~VirtualDevice() = default;
  virtual ControlAnswer Control(const SetupPacket& setup, PUCHAR data, ULONG length) = 0;
  virtual bool HighSpeed() const = 0;
  virtual bool Gone() const = 0;
  virtual void Unplug() = 0;
  // Isochronous, bulk and interrupt transfers; return true when the device took the request
  // (and will complete it through CompleteTransfer), false to leave it pending on the bus.
  virtual bool Transfer(PDEVICE_OBJECT /*pdo*/, PIRP /*irp*/, PURB /*urb*/) { return false; }
};

// Answer of the next port-status query.
enum class PortAnswer { Connected, Disconnected, NoSuchDevice, Failure };

struct BusCounters {
  ULONG portStatusQueries;
  ULONG portResets;
  ULONG portCycles;
  ULONG idleRequests;
  ULONG urbs;
};

// Creates the device's physical device object; the device must outlive it.
PDEVICE_OBJECT PlugIn(VirtualDevice& device);
// Deletes the physical device object (after the function driver has detached).
void Remove(PDEVICE_OBJECT pdo);

void ScriptPortStatus(PDEVICE_OBJECT pdo, PortAnswer answer);  // queued; default follows the device
void FailBusTime(PDEVICE_OBJECT pdo, bool fail);
void FailBusInterface(PDEVICE_OBJECT pdo, bool fail);
void FailPortReset(PDEVICE_OBJECT pdo, bool fail);  // a reset the bus takes and then fails
BusCounters Counters(PDEVICE_OBJECT pdo);

// Idle notification: the held request, its callback (at PASSIVE_LEVEL on the caller's thread)
// and its completion.
bool IdleRequestPending(PDEVICE_OBJECT pdo);
bool InvokeIdleCallback(PDEVICE_OBJECT pdo);
bool CompleteIdleRequest(PDEVICE_OBJECT pdo, NTSTATUS status);

// Transfers the device left pending: completes every one that matches (all when match is empty).
size_t CompletePendingTransfers(PDEVICE_OBJECT pdo, NTSTATUS status, USBD_STATUS usbdStatus,
                                const std::function<bool(PURB)>& match = {});
size_t PendingTransferCount(PDEVICE_OBJECT pdo);
// Completes a transfer that a device took; runs at DISPATCH_LEVEL as a host controller would.
void CompleteTransfer(PIRP irp, NTSTATUS status);

// The USB frame number: one per millisecond of the layer's clock.
ULONG CurrentFrame();

}  // namespace platform::usb

namespace platform::usb {
// Pipe handles the bus hands out name their interface and endpoint.
USBD_PIPE_HANDLE PipeHandleFor(UCHAR interfaceNumber, UCHAR endpointAddress);
bool DecodePipeHandle(USBD_PIPE_HANDLE handle, UCHAR* interfaceNumber, UCHAR* endpointAddress);
}  // namespace platform::usb
