// UAC2 unit requests and descriptor checks; paged, PASSIVE_LEVEL.
#include "uac2/Uac2Requests.h"

#include "common/HalTrace.h"

// type list RANGE, current CUR, select CUR (class requests to the Audio Control interface)
const UacTerminalRequests kUac2TerminalRequests = {Uac1RequestKind::Class, kUac2Range, kUac2Cur, kUac2Cur, kTagUa20};

// Borrows the USB device interface from the HAL for this one request and releases it afterward.
// When the HAL cannot supply the interface, *Length is zeroed, so callers see no data along with
// the failing status.
NTSTATUS Uac2UnitRequest(CAudioHal* Hal, ULONG UnitId, BOOLEAN In, UCHAR Request, USHORT Value, PVOID Buffer,
                         ULONG* Length, Uac1RequestKind Kind) {
  PAGED_CODE();
  PVOID usb = nullptr;
  NTSTATUS status = Hal->QueryInterface(IID_UsbDeviceInterface, &usb);
  if (!NT_SUCCESS(status)) {
    *Length = 0;
    return status;
  }
  auto* device = static_cast<UsbDeviceInterface*>(usb);
  status = UacInterfaceRequest(device, Kind, In, Request, Value, Uac1UnitIndex(device, UnitId), Buffer, Length);
  device->Release();
  return status;
}

NTSTATUS Uac2InitDescriptorUnit(CUSBUnit* Unit, const UCHAR* Descriptor, UCHAR Subtype, CAudioHal* Hal) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The view's length is the descriptor's own first byte. A descriptor under 3 bytes cannot hold
  // length, type and subtype, so it is rejected before the class and subtype check and before the
  // full validation.
  const UsbDescriptorView view{Descriptor, Descriptor[0]};
  if (view.Length < 3 || !view.IsClassInterface(Subtype)) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = Uac2ValidateControlDescriptor(view);
  if (!NT_SUCCESS(status)) {
    HalTraceError("Uac2InitDescriptorUnit subtype %u: malformed descriptor of %u bytes", Subtype, view.Length);
    return status;
  }
  return Unit->InitUsbUnit(Descriptor, static_cast<AudioHalInterface*>(Hal));
}
