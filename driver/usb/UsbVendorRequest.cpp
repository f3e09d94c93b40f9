// Vendor requests to the chip's register space; paged, PASSIVE_LEVEL.
#include "usb/UsbVendorRequest.h"

#include "common/PoolHelpers.h"
#include "common/PoolTag.h"

// Builds one vendor control URB, submits it synchronously and reports the bytes moved, capped at
// what was asked; once the URB is allocated, it is freed on every path, success or failure.
NTSTATUS UsbVendorOtherRequest(UsbDeviceInterface* Usb, UCHAR Request, USHORT Value, USHORT Index, BOOLEAN Read,
                               PVOID Buffer, PULONG Length) {
  PAGED_CODE();
  constexpr USHORT kUrbSize = sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST);
  // The URB is zeroed nonpaged pool because the USB stack reads it while the request is in flight.
  auto* urb = static_cast<PURB>(AllocateZeroedPool(kUrbSize, NonPagedPoolNx, kTagUsbDevUrb));
  if (urb == nullptr) {
    // On allocation failure the caller still gets a defined length of 0.
    if (Length != nullptr) *Length = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Only reads set the IN direction; both directions accept short transfers, so a device that
  // moves fewer bytes does not fail the request.
  const ULONG flags = Read ? USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK : USBD_SHORT_TRANSFER_OK;
  // With no buffer or no length the request carries no data, e.g. Buffer null and *Length 64 sends
  // a zero-length request.
  const ULONG asked = Buffer != nullptr && Length != nullptr ? *Length : 0;
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_OTHER, kUrbSize, flags, 0, Request, Value, Index, Buffer, nullptr,
                        asked, nullptr);
  const NTSTATUS status = Usb->SubmitUrbSync(urb);
  if (Length != nullptr) {
    // Traced: asked 64, device reports 16, so *Length is 16; a reported count above asked is cut
    // to asked.
    const ULONG moved = urb->UrbControlVendorClassRequest.TransferBufferLength;
    *Length = NT_SUCCESS(status) && Buffer != nullptr ? (moved < asked ? moved : asked) : 0;
  }
  FreeTaggedPool(urb);
  return status;
}
