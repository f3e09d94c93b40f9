// One IN request that a HAL status thread keeps on a pipe of the Audio Control interface
// (interrupt or bulk), with its URB, IRP and completion event; freed on every path. Used on
// the status thread at PASSIVE_LEVEL; the completion routine only signals Done.
#pragma once

#include <usbdlib.h>
#include <usbioctl.h>

#include "common/PoolHelpers.h"
#include "common/HalTrace.h"
#include "interfaces/UsbDeviceInterface.h"

struct HalStatusRequest {
  static constexpr ULONG kMaxBytes = 512;
  static constexpr USHORT kTransferUrbBytes = sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER);
  static constexpr USHORT kAbortUrbBytes = sizeof(struct _URB_PIPE_REQUEST);

  UsbDeviceInterface* Usb = nullptr;
  PKEVENT Done = nullptr;
  PURB Urb = nullptr;
  PURB AbortUrb = nullptr;
  PIRP Irp = nullptr;
  USBD_PIPE_HANDLE Pipe = nullptr;
  ULONG Bytes = 0;
  BOOLEAN Pending = FALSE;
  UCHAR Data[kMaxBytes] = {};

  BOOLEAN Allocate(IUnknown* hal, USBD_PIPE_HANDLE pipe, ULONG bytes, ULONG tag) {
    Pipe = pipe;
    Bytes = bytes < kMaxBytes ? bytes : kMaxBytes;
    Done = static_cast<PKEVENT>(AllocateZeroedPool(sizeof(KEVENT), NonPagedPoolNx, tag));
    if (Done == nullptr) {
      return FALSE;
    }
    KeInitializeEvent(Done, NotificationEvent, TRUE);
    PVOID usb = nullptr;
    if (!NT_SUCCESS(hal->QueryInterface(IID_UsbDeviceInterface, &usb))) {
      return FALSE;
    }
    Usb = static_cast<UsbDeviceInterface*>(usb);
    Urb = static_cast<PURB>(AllocateZeroedPool(kTransferUrbBytes, NonPagedPoolNx, tag));
    AbortUrb = static_cast<PURB>(AllocateZeroedPool(kAbortUrbBytes, NonPagedPoolNx, tag));
    Irp = Usb->AllocateIrp();
    return Urb != nullptr && AbortUrb != nullptr && Irp != nullptr;
  }

  // The event is cleared before every send, so a wait sees only this request's completion.
  void Submit(PIO_COMPLETION_ROUTINE completion) {
    RtlZeroMemory(Urb, kTransferUrbBytes);
    RtlZeroMemory(Data, sizeof(Data));
    UsbBuildInterruptOrBulkTransferRequest(Urb, kTransferUrbBytes, Pipe, Data, nullptr, Bytes,
                                           USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK, nullptr);
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(Irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = Urb;
    IoSetCompletionRoutine(Irp, completion, Done, TRUE, TRUE, TRUE);
    KeClearEvent(Done);
    Pending = TRUE;
    Usb->SubmitIrp(Irp);
  }

  void Resubmit(PIO_COMPLETION_ROUTINE completion) {
    IoReuseIrp(Irp, STATUS_NOT_SUPPORTED);
    Submit(completion);
  }

  // After Done was signalled.
  BOOLEAN Failed() const { return !NT_SUCCESS(Irp->IoStatus.Status) || !USBD_SUCCESS(Urb->UrbHeader.Status); }
  ULONG Transferred() const {
    const ULONG moved = Urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    return moved < Bytes ? moved : Bytes;
  }

  // Takes the request back from the bus. A device that is gone refuses the abort at once
  // while the request may still be held below; cancelling it is then the only way back.
  void Abort() {
    RtlZeroMemory(AbortUrb, kAbortUrbBytes);
    AbortUrb->UrbHeader.Length = kAbortUrbBytes;
    AbortUrb->UrbHeader.Function = URB_FUNCTION_ABORT_PIPE;
    AbortUrb->UrbPipeRequest.PipeHandle = Pipe;
    const NTSTATUS status = Usb->SubmitUrbSync(AbortUrb);
    if (!NT_SUCCESS(status)) {
      HalTraceInfo("HalStatusRequest::Abort: abort failed 0x%08X, cancelling", status);
      IoCancelIrp(Irp);
    }
  }

  // Cancels the request when it may still be below and waits until it is back.
  void CancelAndWait() {
    if (!Pending) {
      return;
    }
    if (KeReadStateEvent(Done) == 0) {
      IoCancelIrp(Irp);
    }
    KeWaitForSingleObject(Done, Executive, KernelMode, FALSE, nullptr);
    Pending = FALSE;
  }

  ~HalStatusRequest() {
    if (Irp != nullptr) {
      Usb->FreeIrp(Irp);
    }
    FreeTaggedPool(AbortUrb);
    FreeTaggedPool(Urb);
    FreeTaggedPool(Done);
    if (Usb != nullptr) {
      Usb->Release();
    }
  }
};
