// UAC1 control requests; paged, PASSIVE_LEVEL.
#include "uac1/Uac1Requests.h"

#include <usbdlib.h>

#include "common/PoolHelpers.h"

namespace {

constexpr USHORT kLanguageEnglishUs = 0x0409;
constexpr USHORT kSamplingFrequencyControl = 0x0100;

}  // namespace

NTSTATUS UsbInterfaceControl(UsbDeviceInterface* Usb, PURB Urb, USHORT Function, BOOLEAN In, UCHAR Request,
                             USHORT Value, USHORT Index, PVOID Buffer, ULONG* Length) {
  PAGED_CODE();
  // The requested size is read before `*Length` is cleared, so every early return and every failed
  // submission reports 0 bytes transferred.
  const ULONG asked = *Length;
  *Length = 0;
  // A zero-length request may come with a null `Buffer`. Any nonzero length needs a buffer.
  if (Usb == nullptr || Urb == nullptr || (asked != 0 && Buffer == nullptr)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (In) {
    // The IN buffer is zeroed first, so the bytes past a short transfer read as zeros rather than
    // stale data.
    RtlZeroMemory(Buffer, asked);
  }
  RtlZeroMemory(Urb, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST));
  // The same builder serves class and vendor requests; `Function` picks which.
  // `USBD_SHORT_TRANSFER_OK` lets a device return fewer bytes than asked without failing the
  // transfer.
  UsbBuildVendorRequest(Urb, Function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        In ? (USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK) : USBD_TRANSFER_DIRECTION_OUT, 0,
                        Request, Value, Index, Buffer, nullptr, asked, nullptr);
  NTSTATUS status = Usb->SubmitUrbSync(Urb);
  if (NT_SUCCESS(status)) {
    // The length the URB reports is capped at the size asked for, so callers never see more than
    // their buffer holds.
    const ULONG moved = Urb->UrbControlVendorClassRequest.TransferBufferLength;
    *Length = moved < asked ? moved : asked;
  }
  return status;
}

NTSTATUS UacInterfaceRequest(UsbDeviceInterface* Usb, Uac1RequestKind Kind, BOOLEAN In, UCHAR Request, USHORT Value,
                             USHORT Index, PVOID Buffer, ULONG* Length) {
  PAGED_CODE();
  URB urb;
  // The URB lives on this stack frame for the whole synchronous call.
  return UsbInterfaceControl(
      Usb, &urb, Kind == Uac1RequestKind::Vendor ? URB_FUNCTION_VENDOR_INTERFACE : URB_FUNCTION_CLASS_INTERFACE, In,
      Request, Value, Index, Buffer, Length);
}

NTSTATUS Uac1VendorRead(UsbDeviceInterface* Usb, UCHAR Request, USHORT Value, PVOID Buffer, ULONG* Length) {
  PAGED_CODE();
  const ULONG asked = *Length;
  *Length = 0;
  if (Usb == nullptr || Buffer == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RtlZeroMemory(Buffer, asked);
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  // `URB_FUNCTION_VENDOR_OTHER` sends the request to the "other" recipient, with `wIndex` fixed at
  // 0.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_VENDOR_OTHER, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, 0, Request, Value, 0, Buffer, nullptr,
                        asked, nullptr);
  NTSTATUS status = Usb->SubmitUrbSync(&urb);
  if (NT_SUCCESS(status)) {
    const ULONG moved = urb.UrbControlVendorClassRequest.TransferBufferLength;
    *Length = moved < asked ? moved : asked;
  }
  return status;
}

USHORT Uac1UnitIndex(UsbDeviceInterface* Usb, ULONG UnitId) {
  // Only the low byte of the unit id is used. For example, unit 5 on Audio Control interface 0
  // gives `0x0500`.
  return USHORT(((UnitId & 0xFF) << 8) | Usb->GetControlInterfaceNumber());
}

NTSTATUS Uac1SetEndpointSampleRate(UsbDeviceInterface* Usb, UCHAR EndpointAddress, ULONG SampleRate) {
  PAGED_CODE();
  // The rate is split into three bytes, low byte first, and bits above 23 are dropped. For
  // example, 48000 (`0xBB80`) becomes `{0x80, 0xBB, 0x00}`.
  UCHAR rate[3] = {UCHAR(SampleRate), UCHAR(SampleRate >> 8), UCHAR(SampleRate >> 16)};
  URB urb;
  RtlZeroMemory(&urb, sizeof(urb));
  // The endpoint address goes in `wIndex`, and `kSamplingFrequencyControl` goes in `wValue`, with
  // its selector in the high byte.
  UsbBuildVendorRequest(&urb, URB_FUNCTION_CLASS_ENDPOINT, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_OUT, 0, kUac1SetCur, kSamplingFrequencyControl, EndpointAddress, rate,
                        nullptr, sizeof(rate), nullptr);
  return Usb->SubmitUrbSync(&urb);
}

NTSTATUS UsbReadChipIdString(UsbDeviceInterface* Usb, UCHAR Index, ChipIdString* Id) {
  PAGED_CODE();
  RtlZeroMemory(Id, sizeof(*Id));
  PURB urb = static_cast<PURB>(
      AllocateZeroedPool(sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), NonPagedPoolNx, kTagReadBuffer));
  PUCHAR buffer = static_cast<PUCHAR>(AllocateZeroedPool(ChipIdString::kBufferBytes, NonPagedPoolNx, kTagReadBuffer));
  NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
  if (urb != nullptr && buffer != nullptr) {
    // The descriptor is read into a buffer of `ChipIdString::kBufferBytes` using the US English
    // language id.
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_STRING_DESCRIPTOR_TYPE, Index,
                                 kLanguageEnglishUs, buffer, nullptr, ChipIdString::kBufferBytes, nullptr);
    status = Usb->SubmitUrbSync(urb);
    if (NT_SUCCESS(status)) {
      const ULONG received = urb->UrbControlDescriptorRequest.TransferBufferLength;
      // The received length is capped at the buffer size before the descriptor is parsed. That
      // parse decides the final status.
      status = ChipIdStringFromDescriptor(
          buffer, received < ChipIdString::kBufferBytes ? received : ChipIdString::kBufferBytes, Id);
    }
  }
  // Both allocations are released on every path, including when only one of them succeeded.
  FreeTaggedPool(buffer);
  FreeTaggedPool(urb);
  return status;
}
