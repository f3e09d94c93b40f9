// The stand-in USB stack: a physical device object per virtual device, serving the internal
// I/O controls (URBs, port status, reset, cycle, idle notification) and the USBDI bus interface.
#include <testing/platform.h>
#include <testing/usb_bus.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::usb {
namespace {

// Interface, configuration and pipe handles all build on this base: interface handles OR in the
// interface number shifted by 8, configuration handles OR in 0xFF00 and the configuration value,
// and pipe handles also set bit 0x10000, which is what DecodePipeHandle tests to tell them apart.
constexpr uintptr_t kPipeHandleBase = 0xB5B00000;
constexpr UCHAR kRequestGetDescriptor = 0x06;
constexpr UCHAR kRequestSetConfiguration = 0x09;
constexpr UCHAR kRequestSetInterface = 0x0B;

struct BusDevice;

// A request whose answer arrives later on the layer's clock.
struct DelayedCompletion {
  BusDevice* bus = nullptr;
  // Set to null once the IRP is reclaimed or cancelled, so the DPC and Remove each complete it at
  // most once.
  PIRP irp = nullptr;
  // The timer and DPC live in this heap object, which stays in bus->delayed until the bus is
  // deleted, so the DPC's context stays valid while the bus lives.
  KTIMER timer;
  KDPC dpc;
};

// One per plugged-in PDO, reached through the pointer stored in the device extension; lock guards
// the script, the counters and every list of held IRPs.
struct BusDevice {
  VirtualDevice* device = nullptr;
  PDEVICE_OBJECT pdo = nullptr;
  std::mutex lock;
  // Answers queued by ScriptPortStatus, consumed one per port status query before the device's
  // real state is used.
  std::deque<PortAnswer> portScript;
  bool failBusTime = false;
  bool failBusInterface = false;
  bool failPortReset = false;
  BusCounters counters{};
  // At most one idle notification is held; a second submission fails with STATUS_DEVICE_BUSY.
  PIRP idleIrp = nullptr;
  // Transfers the virtual device declined, held until CompletePendingTransfers, AbortPipe or
  // cancellation takes them.
  std::vector<PIRP> pendingTransfers;
  std::vector<std::unique_ptr<DelayedCompletion>> delayed;
  // Changed with interlocked operations because the interface callbacks run without bus->lock.
  LONG interfaceReferences = 0;
  std::vector<UCHAR> configuration;  // as the function driver selected it
};

DRIVER_OBJECT g_busDriver{};
DRIVER_EXTENSION g_busDriverExtension{};

// The extension holds only the pointer PlugIn stores there, to the heap BusDevice.
BusDevice* BusOf(PDEVICE_OBJECT pdo) { return *static_cast<BusDevice**>(pdo->DeviceExtension); }

// Maps a USBD status to the NTSTATUS the IRP completes with; any failure not listed here becomes
// STATUS_UNSUCCESSFUL.
NTSTATUS StatusOf(USBD_STATUS status) {
  if (USBD_SUCCESS(status)) return STATUS_SUCCESS;
  if (status == USBD_STATUS_DEVICE_GONE) return STATUS_DEVICE_NOT_CONNECTED;
  if (status == USBD_STATUS_CANCELED) return STATUS_CANCELLED;
  if (status == USBD_STATUS_INVALID_PARAMETER) return STATUS_INVALID_PARAMETER;
  return STATUS_UNSUCCESSFUL;
}

// Returns the status so dispatch paths can complete and return in one statement; the IRP must not
// be touched after this call.
NTSTATUS Complete(PIRP irp, NTSTATUS status) {
  irp->IoStatus.Status = status;
  IoCompleteRequest(irp, IO_NO_INCREMENT);
  return status;
}

// Pending requests: the cancel routine and the bus race for the IRP through its cancel-routine
// slot; whoever clears it completes the request.
void RemoveHeld(BusDevice* bus, PIRP irp) {
  // Runs with bus->lock held and drops the IRP from every place the bus can hold one, so it does
  // nothing when the IRP sits in none of them.
  auto& list = bus->pendingTransfers;
  list.erase(std::remove(list.begin(), list.end(), irp), list.end());
  if (bus->idleIrp == irp) bus->idleIrp = nullptr;
  for (auto& d : bus->delayed) {
    if (d->irp == irp) d->irp = nullptr;
  }
}

void CancelHeld(PDEVICE_OBJECT pdo, PIRP irp) {
  // The cancel spin lock is released before bus->lock is taken, so the two locks are never held
  // together.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  BusDevice* bus = BusOf(pdo);
  {
    std::lock_guard guard(bus->lock);
    RemoveHeld(bus, irp);
  }
  // Only URB submissions carry a URB in Argument1; an idle notification's IRP has no URB status to
  // set.
  if (IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1 != nullptr &&
      IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl.IoControlCode == IOCTL_INTERNAL_USB_SUBMIT_URB) {
    static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Status =
        USBD_STATUS_CANCELED;
  }
  irp->IoStatus.Information = 0;
  Complete(irp, STATUS_CANCELLED);
}

// Call with bus->lock held; the IRP is then pending with the bus.
NTSTATUS HoldLocked(BusDevice* bus, PIRP irp) {
  // The IRP is marked pending before the cancel routine is armed, so every path after this must
  // return STATUS_PENDING to the dispatcher.
  IoMarkIrpPending(irp);
  IoSetCancelRoutine(irp, CancelHeld);
  // If cancellation came before the routine was set, taking the routine back means the bus owns
  // the IRP and cancels it itself; if the slot is already empty, CancelHeld is running and blocks
  // on bus->lock until the caller has recorded the IRP in the same lock hold, then removes and
  // completes it.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    RemoveHeld(bus, irp);
    irp->IoStatus.Status = STATUS_CANCELLED;
    return STATUS_CANCELLED;  // caller completes after unlocking
  }
  return STATUS_PENDING;
}

// Takes a held IRP back from its cancel routine; false when cancellation already owns it.
bool ReclaimLocked(BusDevice* bus, PIRP irp) {
  // IoSetCancelRoutine returns the previous routine, so a null result means CancelHeld has been or
  // is being called and will complete the IRP.
  if (IoSetCancelRoutine(irp, nullptr) == nullptr) return false;
  RemoveHeld(bus, irp);
  return true;
}

void DelayedDpc(PKDPC, PVOID context, PVOID, PVOID) {
  // Runs when the delay timer fires; delayed->irp is cleared under the lock whether or not the
  // reclaim succeeds, so Remove finds nothing left to complete.
  auto* delayed = static_cast<DelayedCompletion*>(context);
  BusDevice* bus = delayed->bus;
  PIRP irp = nullptr;
  {
    std::lock_guard guard(bus->lock);
    PIRP candidate = delayed->irp;
    if (candidate != nullptr && ReclaimLocked(bus, candidate)) irp = candidate;
    delayed->irp = nullptr;
  }
  if (irp != nullptr) {
    // FinishControl stored the URB status before holding the IRP, so completion only maps it.
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    Complete(irp, StatusOf(urb->UrbHeader.Status));
  }
}

NTSTATUS FinishControl(BusDevice* bus, PIRP irp, PURB urb, const ControlAnswer& answer, ULONG* transferLength) {
  // Status and transfer length are written before any delay, so the caller's URB already holds the
  // answer while the IRP waits.
  urb->UrbHeader.Status = answer.status;
  // A failed answer reports zero bytes whatever the device counted.
  if (transferLength != nullptr) *transferLength = USBD_SUCCESS(answer.status) ? answer.transferred : 0;
  const NTSTATUS status = StatusOf(answer.status);
  if (answer.delayMs == 0) return Complete(irp, status);
  NTSTATUS held;
  {
    std::lock_guard guard(bus->lock);
    auto delayed = std::make_unique<DelayedCompletion>();
    delayed->bus = bus;
    delayed->irp = irp;
    KeInitializeTimerEx(&delayed->timer, NotificationTimer);
    KeInitializeDpc(&delayed->dpc, DelayedDpc, delayed.get());
    held = HoldLocked(bus, irp);
    if (held == STATUS_PENDING) {
      LARGE_INTEGER due;
      // Relative timers take negative 100-nanosecond units: a 5 ms delay gives -50000.
      due.QuadPart = -static_cast<LONGLONG>(answer.delayMs) * 10000;
      KeSetTimer(&delayed->timer, due, &delayed->dpc);
      bus->delayed.push_back(std::move(delayed));
    }
  }
  // A cancellation caught while holding is completed here, outside the lock; STATUS_PENDING is
  // still returned because HoldLocked already marked the IRP pending.
  if (held != STATUS_PENDING) Complete(irp, held);
  return STATUS_PENDING;
}

ControlAnswer DeviceControl(BusDevice* bus, const SetupPacket& setup, PVOID buffer, ULONG length) {
  // A gone device is not called at all, and the answer has zero in its remaining fields.
  if (bus->device->Gone()) return {USBD_STATUS_DEVICE_GONE, 0, 0};
  if (buffer == nullptr) length = 0;
  ControlAnswer answer = bus->device->Control(setup, static_cast<PUCHAR>(buffer), length);
  // Clamping stops a device from reporting more bytes than the buffer holds: transferred 100 with
  // length 64 becomes 64.
  answer.transferred = std::min(answer.transferred, length);
  return answer;
}

// Recipient bits of the setup packet for each class and vendor URB function.
bool ClassOrVendorRequestType(USHORT function, UCHAR* requestType) {
  // Bits 5-6 of bmRequestType give the type and bits 0-1 the recipient; SubmitUrb adds the
  // direction bit, so VENDOR_INTERFACE in the IN direction becomes 0x41 | 0x80 = 0xC1.
  switch (function) {
    case URB_FUNCTION_VENDOR_DEVICE:
      *requestType = 0x40;
      return true;
    case URB_FUNCTION_VENDOR_INTERFACE:
      *requestType = 0x41;
      return true;
    case URB_FUNCTION_VENDOR_ENDPOINT:
      *requestType = 0x42;
      return true;
    case URB_FUNCTION_VENDOR_OTHER:
      *requestType = 0x43;
      return true;
    case URB_FUNCTION_CLASS_DEVICE:
      *requestType = 0x20;
      return true;
    case URB_FUNCTION_CLASS_INTERFACE:
      *requestType = 0x21;
      return true;
    case URB_FUNCTION_CLASS_ENDPOINT:
      *requestType = 0x22;
      return true;
    case URB_FUNCTION_CLASS_OTHER:
      *requestType = 0x23;
      return true;
    default:
      return false;
  }
}

// Fills one interface record of a select request from the configuration descriptor.
USBD_STATUS FillInterface(PUSB_CONFIGURATION_DESCRIPTOR configuration, PUSBD_INTERFACE_INFORMATION info) {
  // Searching from the configuration descriptor itself finds the first interface descriptor with
  // this number and alternate setting, whatever its class.
  PUSB_INTERFACE_DESCRIPTOR descriptor = USBD_ParseConfigurationDescriptorEx(
      configuration, configuration, info->InterfaceNumber, info->AlternateSetting, -1, -1, -1);
  if (descriptor == nullptr) return USBD_STATUS_INVALID_PARAMETER;
  // The caller's record must have room for one pipe entry per endpoint; GET_USBD_INTERFACE_SIZE(n)
  // is the record size with n pipes.
  if (info->Length < GET_USBD_INTERFACE_SIZE(descriptor->bNumEndpoints)) return USBD_STATUS_INVALID_PARAMETER;
  info->Class = descriptor->bInterfaceClass;
  info->SubClass = descriptor->bInterfaceSubClass;
  info->Protocol = descriptor->bInterfaceProtocol;
  // Interface 2 gets kPipeHandleBase | 0x200, without the 0x10000 bit that marks pipe handles.
  info->InterfaceHandle = reinterpret_cast<USBD_INTERFACE_HANDLE>(kPipeHandleBase | descriptor->bInterfaceNumber << 8);
  info->NumberOfPipes = descriptor->bNumEndpoints;
  // Endpoints are searched from just past the interface descriptor, and position moves past each
  // endpoint found.
  auto* position = reinterpret_cast<PUCHAR>(descriptor) + descriptor->bLength;
  const ULONG total = configuration->wTotalLength;
  for (ULONG pipe = 0; pipe < descriptor->bNumEndpoints; ++pipe) {
    auto* common = USBD_ParseDescriptors(configuration, total, position, USB_ENDPOINT_DESCRIPTOR_TYPE);
    auto* nextInterface = USBD_ParseDescriptors(configuration, total, position, USB_INTERFACE_DESCRIPTOR_TYPE);
    // An interface descriptor found before the next endpoint means this interface has fewer
    // endpoint descriptors than bNumEndpoints claims, and the endpoint found belongs to a later
    // interface.
    if (common == nullptr || common->bLength < sizeof(USB_ENDPOINT_DESCRIPTOR) ||
        (nextInterface != nullptr && nextInterface < common)) {
      return USBD_STATUS_INVALID_PARAMETER;
    }
    auto* endpoint = reinterpret_cast<PUSB_ENDPOINT_DESCRIPTOR>(common);
    USBD_PIPE_INFORMATION& out = info->Pipes[pipe];
    out.MaximumPacketSize = endpoint->wMaxPacketSize;
    out.EndpointAddress = endpoint->bEndpointAddress;
    out.Interval = endpoint->bInterval;
    // The low two bits of bmAttributes give the transfer type, which USBD_PIPE_TYPE numbers the
    // same way.
    out.PipeType = static_cast<USBD_PIPE_TYPE>(endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK);
    out.PipeHandle = PipeHandleFor(descriptor->bInterfaceNumber, endpoint->bEndpointAddress);
    position = reinterpret_cast<PUCHAR>(common) + common->bLength;
  }
  return USBD_STATUS_SUCCESS;
}

NTSTATUS SelectConfiguration(BusDevice* bus, PIRP irp, PURB urb) {
  auto& select = urb->UrbSelectConfiguration;
  PUSB_CONFIGURATION_DESCRIPTOR configuration = select.ConfigurationDescriptor;
  // A null descriptor sends configuration value 0, which unconfigures the device, and then
  // completes without filling any interface.
  const UCHAR value = configuration != nullptr ? configuration->bConfigurationValue : 0;
  ControlAnswer answer = DeviceControl(bus, {0x00, kRequestSetConfiguration, value, 0, 0}, nullptr, 0);
  if (!USBD_SUCCESS(answer.status) || configuration == nullptr) return FinishControl(bus, irp, urb, answer, nullptr);
  // Value 1 gives kPipeHandleBase | 0xFF01.
  select.ConfigurationHandle = reinterpret_cast<USBD_CONFIGURATION_HANDLE>(kPipeHandleBase | 0xFF00 | value);
  {
    auto* bytes = reinterpret_cast<PUCHAR>(configuration);
    std::lock_guard guard(bus->lock);
    // The descriptor is copied so SelectInterface can parse it later without the caller's buffer;
    // at least the 9-byte configuration header is kept even when wTotalLength claims fewer.
    bus->configuration.assign(bytes, bytes + std::max<USHORT>(configuration->wTotalLength, 9));
  }
  auto* position = reinterpret_cast<PUCHAR>(&select.Interface);
  auto* end = reinterpret_cast<PUCHAR>(urb) + urb->UrbHeader.Length;
  // Interface records follow each other from select.Interface up to the end given by
  // UrbHeader.Length; each record's own Length says where the next starts, and a record too short
  // or running past the end fails the whole request.
  while (position + GET_USBD_INTERFACE_SIZE(0) <= end) {
    auto* info = reinterpret_cast<PUSBD_INTERFACE_INFORMATION>(position);
    if (info->Length < GET_USBD_INTERFACE_SIZE(0) || position + info->Length > end) {
      answer.status = USBD_STATUS_INVALID_PARAMETER;
      break;
    }
    // The copied configuration stays even when a record fails, so a later select-interface request
    // still parses it.
    answer.status = FillInterface(configuration, info);
    if (!USBD_SUCCESS(answer.status)) break;
    position += info->Length;
  }
  return FinishControl(bus, irp, urb, answer, nullptr);
}

NTSTATUS SelectInterface(BusDevice* bus, PIRP irp, PURB urb, PUSB_CONFIGURATION_DESCRIPTOR configuration) {
  auto& select = urb->UrbSelectInterface;
  PUSBD_INTERFACE_INFORMATION info = &select.Interface;
  // Standard interface-recipient SET_INTERFACE: wValue carries the alternate setting and wIndex
  // the interface number.
  ControlAnswer answer =
      DeviceControl(bus, {0x01, kRequestSetInterface, info->AlternateSetting, info->InterfaceNumber, 0}, nullptr, 0);
  // Without a prior select-configuration there is nothing to parse, so only the device request is
  // made and the record stays as the caller sent it.
  if (USBD_SUCCESS(answer.status) && configuration != nullptr) answer.status = FillInterface(configuration, info);
  return FinishControl(bus, irp, urb, answer, nullptr);
}

NTSTATUS HoldTransfer(BusDevice* bus, PIRP irp, PURB urb) {
  if (bus->device->Gone()) {
    urb->UrbHeader.Status = USBD_STATUS_DEVICE_GONE;
    return Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  }
  // The device takes the IRP when Transfer returns true, so it must already be marked pending.
  IoMarkIrpPending(irp);
  if (bus->device->Transfer(bus->pdo, irp, urb)) return STATUS_PENDING;
  NTSTATUS held;
  {
    std::lock_guard guard(bus->lock);
    held = HoldLocked(bus, irp);
    // Recorded in the same lock hold as HoldLocked, so a racing CancelHeld, which waits for
    // bus->lock, finds it to remove.
    if (held == STATUS_PENDING) bus->pendingTransfers.push_back(irp);
  }
  if (held != STATUS_PENDING) Complete(irp, held);
  return STATUS_PENDING;
}

NTSTATUS AbortPipe(BusDevice* bus, PIRP irp, PURB urb) {
  const USBD_PIPE_HANDLE pipe = urb->UrbPipeRequest.PipeHandle;
  // Only transfers the bus holds are aborted; isochronous and bulk or interrupt URBs keep the pipe
  // handle in different members, and the abort succeeds whether or not any matched.
  CompletePendingTransfers(bus->pdo, STATUS_CANCELLED, USBD_STATUS_CANCELED, [pipe](PURB pending) {
    return pending->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER
               ? pending->UrbIsochronousTransfer.PipeHandle == pipe
               : pending->UrbBulkOrInterruptTransfer.PipeHandle == pipe;
  });
  urb->UrbHeader.Status = USBD_STATUS_SUCCESS;
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS SubmitUrb(BusDevice* bus, PIRP irp, PURB urb) {
  // A missing URB fails before it is counted.
  if (urb == nullptr) return Complete(irp, STATUS_INVALID_PARAMETER);
  {
    std::lock_guard guard(bus->lock);
    ++bus->counters.urbs;
  }
  const USHORT function = urb->UrbHeader.Function;
  UCHAR requestType = 0;
  if (function == URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE) {
    auto& request = urb->UrbControlDescriptorRequest;
    // wValue packs the descriptor type above the index, so type 2 index 0 gives 0x0200; wLength
    // has 16 bits, so a larger buffer is offered as 0xFFFF bytes.
    const SetupPacket setup{0x80, kRequestGetDescriptor,
                            static_cast<USHORT>(request.DescriptorType << 8 | request.Index), request.LanguageId,
                            static_cast<USHORT>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
    ControlAnswer answer = DeviceControl(bus, setup, request.TransferBuffer, setup.length);
    // TransferBufferLength is overwritten with the bytes actually returned.
    return FinishControl(bus, irp, urb, answer, &request.TransferBufferLength);
  }
  if (ClassOrVendorRequestType(function, &requestType)) {
    auto& request = urb->UrbControlVendorClassRequest;
    const bool in = (request.TransferFlags & USBD_TRANSFER_DIRECTION_IN) != 0;
    // RequestTypeReservedBits are ORed in unchanged.
    const SetupPacket setup{static_cast<UCHAR>(requestType | (in ? 0x80 : 0) | request.RequestTypeReservedBits),
                            request.Request, request.Value, request.Index,
                            static_cast<USHORT>(std::min<ULONG>(request.TransferBufferLength, 0xFFFF))};
    ControlAnswer answer = DeviceControl(bus, setup, request.TransferBuffer, setup.length);
    return FinishControl(bus, irp, urb, answer, &request.TransferBufferLength);
  }
  switch (function) {
    case URB_FUNCTION_SELECT_CONFIGURATION:
      return SelectConfiguration(bus, irp, urb);
    case URB_FUNCTION_SELECT_INTERFACE:
      return SelectInterface(bus, irp, urb,
                             bus->configuration.empty()
                                 ? nullptr
                                 : reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(bus->configuration.data()));
    case URB_FUNCTION_ABORT_PIPE:
      return AbortPipe(bus, irp, urb);
    case URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL:
      // No pipe state is kept, so this only reports whether the device is still there.
      urb->UrbHeader.Status = bus->device->Gone() ? USBD_STATUS_DEVICE_GONE : USBD_STATUS_SUCCESS;
      return Complete(irp, StatusOf(urb->UrbHeader.Status));
    case URB_FUNCTION_ISOCH_TRANSFER:
    case URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER:
      return HoldTransfer(bus, irp, urb);
    default:
      urb->UrbHeader.Status = USBD_STATUS_INVALID_URB_FUNCTION;
      return Complete(irp, STATUS_INVALID_PARAMETER);
  }
}

NTSTATUS PortStatus(BusDevice* bus, PIRP irp, PULONG status) {
  PortAnswer answer;
  {
    std::lock_guard guard(bus->lock);
    ++bus->counters.portStatusQueries;
    // Scripted answers come first in FIFO order; once the script is empty, the answer follows the
    // device's Gone state.
    if (!bus->portScript.empty()) {
      answer = bus->portScript.front();
      bus->portScript.pop_front();
    } else {
      answer = bus->device->Gone() ? PortAnswer::Disconnected : PortAnswer::Connected;
    }
  }
  switch (answer) {
    case PortAnswer::Connected:
      if (status != nullptr) *status = USBD_PORT_CONNECTED | USBD_PORT_ENABLED;
      return Complete(irp, STATUS_SUCCESS);
    case PortAnswer::Disconnected:
      if (status != nullptr) *status = 0;
      return Complete(irp, STATUS_SUCCESS);
    // NoSuchDevice and Failure leave the caller's status word untouched.
    case PortAnswer::NoSuchDevice:
      return Complete(irp, STATUS_NO_SUCH_DEVICE);
    case PortAnswer::Failure:
      break;
  }
  return Complete(irp, STATUS_UNSUCCESSFUL);
}

NTSTATUS SubmitIdle(BusDevice* bus, PIRP irp) {
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // InvokeIdleCallback later reads the callback info from Type3InputBuffer, so it must be present
  // and large enough here.
  if (stack->Parameters.DeviceIoControl.InputBufferLength < sizeof(USB_IDLE_CALLBACK_INFO) ||
      stack->Parameters.DeviceIoControl.Type3InputBuffer == nullptr) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  NTSTATUS held;
  {
    std::lock_guard guard(bus->lock);
    ++bus->counters.idleRequests;
    if (bus->idleIrp != nullptr) {
      held = STATUS_DEVICE_BUSY;
    } else {
      held = HoldLocked(bus, irp);
      if (held == STATUS_PENDING) bus->idleIrp = irp;
    }
  }
  if (held == STATUS_PENDING) return STATUS_PENDING;
  // A busy rejection was never marked pending, so its status is returned as is; a cancellation
  // caught in HoldLocked must still return STATUS_PENDING.
  if (held == STATUS_DEVICE_BUSY) return Complete(irp, held);
  Complete(irp, held);
  return STATUS_PENDING;
}

NTSTATUS DispatchInternalControl(PDEVICE_OBJECT pdo, PIRP irp) {
  BusDevice* bus = BusOf(pdo);
  PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
  // Information starts at zero so no handler reports a stale byte count.
  irp->IoStatus.Information = 0;
  switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
      return SubmitUrb(bus, irp, static_cast<PURB>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS:
      return PortStatus(bus, irp, static_cast<PULONG>(stack->Parameters.Others.Argument1));
    case IOCTL_INTERNAL_USB_RESET_PORT: {
      std::lock_guard guard(bus->lock);
      ++bus->counters.portResets;
    }
      // The reset is counted even when it fails, and a gone device outranks the scripted failure.
      return Complete(irp, bus->device->Gone()  ? STATUS_NO_SUCH_DEVICE
                           : bus->failPortReset ? STATUS_UNSUCCESSFUL
                                                : STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_CYCLE_PORT: {
      std::lock_guard guard(bus->lock);
      ++bus->counters.portCycles;
    }
      // The cycle is counted, then the virtual device is unplugged and the request succeeds.
      bus->device->Unplug();
      return Complete(irp, STATUS_SUCCESS);
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
      return SubmitIdle(bus, irp);
    default:
      return Complete(irp, STATUS_NOT_SUPPORTED);
  }
}

void InterfaceReference(PVOID context) { InterlockedIncrement(&static_cast<BusDevice*>(context)->interfaceReferences); }
void InterfaceDereference(PVOID context) {
  InterlockedDecrement(&static_cast<BusDevice*>(context)->interfaceReferences);
}

NTSTATUS QueryBusTime(PVOID context, PULONG frame) {
  auto* bus = static_cast<BusDevice*>(context);
  if (bus->failBusTime) return STATUS_UNSUCCESSFUL;
  if (frame != nullptr) *frame = CurrentFrame();
  return STATUS_SUCCESS;
}

BOOLEAN IsDeviceHighSpeed(PVOID context) { return static_cast<BusDevice*>(context)->device->HighSpeed() ? 1 : 0; }

void GetUsbdiVersion(PVOID, PUSBD_VERSION_INFORMATION version, PULONG capabilities) {
  if (version != nullptr) {
    version->USBDI_Version = 0x600;
    version->Supported_USB_Version = 0x200;
  }
  if (capabilities != nullptr) *capabilities = 0;
}

NTSTATUS SubmitIsoOutUrb(PVOID, PURB) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryBusInformation(PVOID, ULONG, PVOID, PULONG, PULONG) { return STATUS_NOT_SUPPORTED; }

NTSTATUS QueryInterface(BusDevice* bus, PIRP irp) {
  auto& query = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
  if (query.InterfaceType == nullptr || !IsEqualGUID(*query.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID) ||
      bus->failBusInterface) {
    // Other interfaces, or a failure forced through FailBusInterface, complete with the status the
    // IRP arrived with, as PnP expects for queries a driver does not handle.
    return Complete(irp, irp->IoStatus.Status);
  }
  // The caller's buffer must fit the V1 layout and ask for at least version 1; only V1 is filled
  // even when a later version is asked for.
  if (query.Interface == nullptr || query.Size < sizeof(USB_BUS_INTERFACE_USBDI_V1) ||
      query.Version < USB_BUSIF_USBDI_VERSION_1) {
    return Complete(irp, STATUS_INVALID_PARAMETER);
  }
  auto* bus_interface = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(query.Interface);
  bus_interface->Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
  bus_interface->Version = USB_BUSIF_USBDI_VERSION_1;
  bus_interface->BusContext = bus;
  bus_interface->InterfaceReference = InterfaceReference;
  bus_interface->InterfaceDereference = InterfaceDereference;
  bus_interface->GetUSBDIVersion = GetUsbdiVersion;
  bus_interface->QueryBusTime = QueryBusTime;
  bus_interface->SubmitIsoOutUrb = SubmitIsoOutUrb;
  bus_interface->QueryBusInformation = QueryBusInformation;
  bus_interface->IsDeviceHighSpeed = IsDeviceHighSpeed;
  // The returned interface carries one reference, which the caller gives back through
  // InterfaceDereference.
  InterfaceReference(bus);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT pdo, PIRP irp) {
  // State-change requests succeed with nothing to do; any other minor keeps the status it came
  // with.
  switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_QUERY_INTERFACE:
      return QueryInterface(BusOf(pdo), irp);
    case IRP_MN_START_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
      return Complete(irp, STATUS_SUCCESS);
    default:
      return Complete(irp, irp->IoStatus.Status);
  }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp) {
  // PoStartNextPowerIrp comes before completion so the next power IRP can be sent.
  PoStartNextPowerIrp(irp);
  return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchOther(PDEVICE_OBJECT, PIRP irp) { return Complete(irp, STATUS_NOT_SUPPORTED); }

PDRIVER_OBJECT BusDriver() {
  // Built once on first use, with a null DriverExtension marking the object as not yet set up;
  // every major function defaults to STATUS_NOT_SUPPORTED.
  if (g_busDriver.DriverExtension == nullptr) {
    g_busDriver.DriverExtension = &g_busDriverExtension;
    g_busDriverExtension.DriverObject = &g_busDriver;
    for (auto& dispatch : g_busDriver.MajorFunction) dispatch = DispatchOther;
    g_busDriver.MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalControl;
    g_busDriver.MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    g_busDriver.MajorFunction[IRP_MJ_POWER] = DispatchPower;
  }
  return &g_busDriver;
}

}  // namespace

USBD_PIPE_HANDLE PipeHandleFor(UCHAR interfaceNumber, UCHAR endpointAddress) {
  // Interface 1, endpoint 0x81 gives kPipeHandleBase | 0x10000 | 0x100 | 0x81.
  return reinterpret_cast<USBD_PIPE_HANDLE>(kPipeHandleBase | 0x10000 | interfaceNumber << 8 | endpointAddress);
}

bool DecodePipeHandle(USBD_PIPE_HANDLE handle, UCHAR* interfaceNumber, UCHAR* endpointAddress) {
  const auto value = reinterpret_cast<uintptr_t>(handle);
  // Everything above the low 16 bits must equal the pipe-handle prefix, so interface and
  // configuration handles, which lack 0x10000, are rejected.
  if ((value & ~uintptr_t{0xFFFF}) != (kPipeHandleBase | 0x10000)) return false;
  if (interfaceNumber != nullptr) *interfaceNumber = static_cast<UCHAR>(value >> 8);
  if (endpointAddress != nullptr) *endpointAddress = static_cast<UCHAR>(value);
  return true;
}

// One frame per 10000 units of Now().
ULONG CurrentFrame() { return static_cast<ULONG>(Now() / 10000); }

PDEVICE_OBJECT PlugIn(VirtualDevice& device) {
  PDEVICE_OBJECT pdo = nullptr;
  // The extension is sized for the BusDevice pointer alone.
  if (!NT_SUCCESS(IoCreateDevice(BusDriver(), sizeof(BusDevice*), nullptr, FILE_DEVICE_USB, 0, FALSE, &pdo))) {
    return nullptr;
  }
  auto* bus = new BusDevice;
  bus->device = &device;
  bus->pdo = pdo;
  *static_cast<BusDevice**>(pdo->DeviceExtension) = bus;
  // Clearing DO_DEVICE_INITIALIZING lets other device objects attach to the PDO.
  pdo->Flags &= ~DO_DEVICE_INITIALIZING;
  return pdo;
}

void Remove(PDEVICE_OBJECT pdo) {
  BusDevice* bus = BusOf(pdo);
  // Held transfers fail as disconnected and the idle request is cancelled before the delayed
  // completions are dealt with.
  CompletePendingTransfers(pdo, STATUS_DEVICE_NOT_CONNECTED, USBD_STATUS_DEVICE_GONE);
  CompleteIdleRequest(pdo, STATUS_CANCELLED);
  // Timers are cancelled and queued DPCs flushed so no DelayedDpc is running or pending when bus
  // is deleted.
  for (auto& delayed : bus->delayed) KeCancelTimer(&delayed->timer);
  KeFlushQueuedDpcs();
  // A delayed IRP whose timer was cancelled in time is still held and is completed here as
  // disconnected; one the DPC already finished has a null irp.
  for (auto& delayed : bus->delayed) {
    PIRP irp = nullptr;
    {
      std::lock_guard guard(bus->lock);
      PIRP candidate = delayed->irp;
      if (candidate != nullptr && ReclaimLocked(bus, candidate)) irp = candidate;
    }
    if (irp != nullptr) Complete(irp, STATUS_DEVICE_NOT_CONNECTED);
  }
  delete bus;
  IoDeleteDevice(pdo);
}

void ScriptPortStatus(PDEVICE_OBJECT pdo, PortAnswer answer) {
  BusDevice* bus = BusOf(pdo);
  std::lock_guard guard(bus->lock);
  bus->portScript.push_back(answer);
}

// These flags are plain writes without bus->lock, read by QueryBusTime, QueryInterface and the
// port reset path.
void FailBusTime(PDEVICE_OBJECT pdo, bool fail) { BusOf(pdo)->failBusTime = fail; }

void FailBusInterface(PDEVICE_OBJECT pdo, bool fail) { BusOf(pdo)->failBusInterface = fail; }

void FailPortReset(PDEVICE_OBJECT pdo, bool fail) { BusOf(pdo)->failPortReset = fail; }

BusCounters Counters(PDEVICE_OBJECT pdo) {
  BusDevice* bus = BusOf(pdo);
  std::lock_guard guard(bus->lock);
  // Returns a copy taken under the lock.
  return bus->counters;
}

bool IdleRequestPending(PDEVICE_OBJECT pdo) {
  BusDevice* bus = BusOf(pdo);
  std::lock_guard guard(bus->lock);
  return bus->idleIrp != nullptr;
}

bool InvokeIdleCallback(PDEVICE_OBJECT pdo) {
  BusDevice* bus = BusOf(pdo);
  USB_IDLE_CALLBACK_INFO info{};
  {
    std::lock_guard guard(bus->lock);
    if (bus->idleIrp == nullptr) return false;
    // The callback info is copied under the lock and the callback runs after release, so it can
    // call back into the bus, such as CompleteIdleRequest, without deadlocking on the
    // non-recursive mutex.
    info = *static_cast<PUSB_IDLE_CALLBACK_INFO>(
        IoGetCurrentIrpStackLocation(bus->idleIrp)->Parameters.DeviceIoControl.Type3InputBuffer);
  }
  if (info.IdleCallback != nullptr) info.IdleCallback(info.IdleContext);
  return true;
}

bool CompleteIdleRequest(PDEVICE_OBJECT pdo, NTSTATUS status) {
  BusDevice* bus = BusOf(pdo);
  PIRP irp = nullptr;
  {
    std::lock_guard guard(bus->lock);
    PIRP candidate = bus->idleIrp;
    if (candidate != nullptr && ReclaimLocked(bus, candidate)) irp = candidate;
    // idleIrp is cleared even when cancellation owns the IRP; false then tells the caller that
    // nothing was completed here.
    bus->idleIrp = nullptr;
  }
  if (irp == nullptr) return false;
  Complete(irp, status);
  return true;
}

size_t CompletePendingTransfers(PDEVICE_OBJECT pdo, NTSTATUS status, USBD_STATUS usbdStatus,
                                const std::function<bool(PURB)>& match) {
  BusDevice* bus = BusOf(pdo);
  std::vector<PIRP> taken;
  {
    std::lock_guard guard(bus->lock);
    // Iterates a copy because ReclaimLocked erases from pendingTransfers; an empty match takes
    // every held transfer.
    std::vector<PIRP> candidates = bus->pendingTransfers;
    for (PIRP irp : candidates) {
      auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
      if (match && !match(urb)) continue;
      // Transfers their cancel routine already owns are skipped and not counted.
      if (ReclaimLocked(bus, irp)) taken.push_back(irp);
    }
  }
  // Completion happens after the lock is released.
  for (PIRP irp : taken) {
    static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1)->UrbHeader.Status = usbdStatus;
    CompleteTransfer(irp, status);
  }
  return taken.size();
}

size_t PendingTransferCount(PDEVICE_OBJECT pdo) {
  BusDevice* bus = BusOf(pdo);
  std::lock_guard guard(bus->lock);
  return bus->pendingTransfers.size();
}

void CompleteTransfer(PIRP irp, NTSTATUS status) {
  KIRQL old;
  // Completion runs at DISPATCH_LEVEL, so completion routines see the IRQL they would get from a
  // DPC.
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  Complete(irp, status);
  KeLowerIrql(old);
}

}  // namespace platform::usb
