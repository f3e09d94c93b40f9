// A USB stream against a scripted lower device: the stream's HAL and USB device are one fake
// object whose IRPs go down to a device object that keeps them until the test completes them.
#pragma once

#include <testing/io.h>
#include <testing/platform.h>

#include <deque>
#include <mutex>
#include <vector>

#include "CoreTestSupport.h"
#include "StreamHalStub.h"
#include "stream/UsbStream.h"

namespace coretest {

// The lower device: every internal device-control IRP waits here, pending, until completed.
class PendingIrpQueue {
 public:
  // Creates a driver object whose internal device-control dispatch is Dispatch, plus one device
  // whose extension holds just a back-pointer to this queue; Dispatch reads that pointer to find
  // its instance.
  PendingIrpQueue() {
    driver_ = platform::CreateDriverObject(u"\\Driver\\CoreTestLower");
    driver_->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = &PendingIrpQueue::Dispatch;
    IoCreateDevice(driver_, sizeof(PendingIrpQueue*), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &device_);
    *static_cast<PendingIrpQueue**>(device_->DeviceExtension) = this;
  }
  // The device is deleted before the driver object that owns it.
  ~PendingIrpQueue() {
    IoDeleteDevice(device_);
    platform::DeleteDriverObject(driver_);
  }
  PDEVICE_OBJECT Device() const { return device_; }

  // Counts IRPs taken by Dispatch and not yet completed; completed ones still appear in
  // Submitted().
  size_t Pending() {
    std::lock_guard<std::mutex> lock(mutex_);
    return irps_.size();
  }
  // Completes the oldest pending URB at DISPATCH_LEVEL, as the bus does; false when none.
  bool CompleteOne(NTSTATUS status = STATUS_SUCCESS) {
    // The IRP is taken out under the lock but completed after the lock is released: a completion
    // routine that submits again reaches Dispatch, which takes the same non-recursive mutex.
    PIRP irp = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (irps_.empty()) return false;
      irp = irps_.front();
      irps_.pop_front();
    }
    // The URB sits in Argument1 of the current stack location, the same place Dispatch read it
    // from.
    PURB urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    // A success status leaves the URB status at 0; any failure NTSTATUS maps to the same single
    // USBD failure value, whichever status was passed.
    urb->UrbHeader.Status = NT_SUCCESS(status) ? 0 : static_cast<USBD_STATUS>(0xC0000001);
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    // Raises to DISPATCH_LEVEL for the rest of this scope, so completion routines run at the level
    // a bus driver would use.
    platform::ScopedIrql dispatch;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return true;
  }
  // Each pass re-checks the queue, so IRPs that completion routines submit during the loop are
  // completed too.
  void CompleteAll(NTSTATUS status = STATUS_SUCCESS) {
    while (CompleteOne(status)) {
    }
  }
  // Returns a copy; entries are never removed, so the history lists every URB in arrival order,
  // completed or not.
  std::vector<PURB> Submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
  }
  // What each submitted isochronous URB asked for, taken when it came down: a URB may be freed
  // (its stream closed) before the test looks.
  struct IsoRequest {
    ULONG StartFrame;
    ULONG Packets;
    // Defaulted equality lets tests compare whole vectors of requests.
    bool operator==(const IsoRequest&) const = default;
  };
  std::vector<IsoRequest> SubmittedIso() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submittedIso_;
  }

 private:
  // Every IRP is marked pending, queued and answered with STATUS_PENDING; the queue holds it until
  // CompleteOne. Each URB is recorded, and isochronous ones also get a snapshot of their start
  // frame and packet count.
  static NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp) {
    auto* self = *static_cast<PendingIrpQueue**>(device->DeviceExtension);
    // Marked pending before it is visible in the queue, so a completion on another thread cannot
    // run ahead of the mark.
    IoMarkIrpPending(irp);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->irps_.push_back(irp);
    auto* urb = static_cast<PURB>(IoGetCurrentIrpStackLocation(irp)->Parameters.Others.Argument1);
    self->submitted_.push_back(urb);
    if (urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER) {
      self->submittedIso_.push_back(
          {urb->UrbIsochronousTransfer.StartFrame, urb->UrbIsochronousTransfer.NumberOfPackets});
    }
    return STATUS_PENDING;
  }

  PDRIVER_OBJECT driver_ = nullptr;
  PDEVICE_OBJECT device_ = nullptr;
  std::mutex mutex_;
  // FIFO of IRPs still pending; CompleteOne takes from the front.
  std::deque<PIRP> irps_;
  std::vector<PURB> submitted_;
  std::vector<IsoRequest> submittedIso_;
};

// The HAL and USB device a stream reaches through its Hal pointer.
class FakeUsbHal : public StreamHalStub, public UsbDeviceInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  // The queue is not owned and must outlive this object.
  explicit FakeUsbHal(PendingIrpQueue* lower) : CUnknown(nullptr), lower_(lower) {}

  // No units: GetUnit fails for every index.
  ULONG GetUnitCount() override { return 0; }
  NTSTATUS GetUnit(ULONG, UnitInterface**) override { return STATUS_UNSUCCESSFUL; }
  // This and GetLowerDevice both answer the queue's device, so every IRP the stream sends lands in
  // the queue.
  PDEVICE_OBJECT GetDeviceObject() override { return lower_->Device(); }

  // UsbDeviceInterface
  PUSB_CONFIGURATION_DESCRIPTOR GetConfigurationDescriptor() override { return nullptr; }
  USBD_CONFIGURATION_HANDLE GetConfigurationHandle() override { return nullptr; }
  UCHAR GetControlInterfaceNumber() override { return 0; }
  NTSTATUS SetDevicePresent(UCHAR) override { return STATUS_SUCCESS; }
  // IoCallDriver hands the IRP to the queue's Dispatch, so this returns STATUS_PENDING for each
  // IRP.
  NTSTATUS SubmitIrp(PIRP irp) override { return IoCallDriver(lower_->Device(), irp); }
  // Synchronous URBs succeed at once and never reach the queue or its history.
  NTSTATUS SubmitUrbSync(PURB) override { return STATUS_SUCCESS; }
  // Reports frame_, which a test can move to script the bus frame counter.
  NTSTATUS GetCurrentFrameNumber(PULONG frame) override {
    *frame = frame_;
    return STATUS_SUCCESS;
  }
  PIRP AllocateIrp() override {
    // One stack location more than the lower device needs, for the caller's own location.
    return IoAllocateIrp(static_cast<CCHAR>(lower_->Device()->StackSize + 1), FALSE);
  }
  NTSTATUS FreeIrp(PIRP irp) override {
    IoFreeIrp(irp);
    return STATUS_SUCCESS;
  }
  BOOLEAN IsHighSpeed() override { return FALSE; }
  // Counts each call and reports gone as the result.
  BOOLEAN ResetPortIfNeeded() override {
    ++resets;
    return gone;
  }
  // Counts each call and always succeeds.
  BOOLEAN CyclePort() override {
    ++cycles;
    return TRUE;
  }
  PDEVICE_OBJECT GetLowerDevice() override { return lower_->Device(); }
  // Plain increments; the returned value is the new count.
  LONG AddPendingIo() override { return ++pendingIo; }
  LONG ReleasePendingIo() override { return --pendingIo; }
  NTSTATUS UsbCreateUSBHal() override { return STATUS_NOT_IMPLEMENTED; }

  // Public fields the tests script or inspect directly.
  ULONG frame_ = 1000;
  bool gone = false;
  int resets = 0;
  int cycles = 0;
  LONG pendingIo = 0;

 private:
  PendingIrpQueue* lower_;
};

// Query handling is left to the shared helper from CoreTestSupport.
inline NTSTATUS FakeUsbHal::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  return AnswerHalOrUsb(this, iid, out);
}

// A render stream of the simplest class: one OUT packet per millisecond, render pull before
// every URB, bytes done after every completion.
class TestRenderStream : public CUSBStream {
 public:
  TestRenderStream() : CUSBStream(nullptr, 1) {}

  // Under the engine mutex: refuse unless closed, consume a scripted failure, pick the setting,
  // size the slots, select the setting, then record the open and report the current frame.
  NTSTATUS OpenStream(StreamClientRecord* client, ULONG* currentFrame) override {
    KernelMutexGuard guard(m_EngineMutex);
    // A second open while a stream is open fails with STATUS_INSUFFICIENT_RESOURCES.
    if (m_State != kStreamClosed) return STATUS_INSUFFICIENT_RESOURCES;
    // Each failing open uses up one of failOpens, so a value of 2 fails the next two opens.
    if (failOpens > 0) {
      --failOpens;
      return STATUS_UNSUCCESSFUL;
    }
    ULONG setting = 0;
    NTSTATUS status = FindAlternateSetting(&client->Format, &setting);
    if (!NT_SUCCESS(status)) return status;
    // Truncating division: 48000 Hz 16-bit stereo gives 192000 bytes per second, so 192 bytes per
    // millisecond.
    bytesPerMs_ = client->Format.Format.nAvgBytesPerSec / 1000;
    const ULONG packets = client->UrbLengthMs;
    // One isochronous URB of UrbLengthMs packets per slot; with 10 ms at 192 bytes per ms each
    // slot buffer is 1920 bytes.
    status = OpenSlots(client, static_cast<ULONG>(GET_ISO_URB_SIZE(packets)), bytesPerMs_ * packets);
    if (!NT_SUCCESS(status)) return status;
    status = SelectAlternateSetting(setting, client);
    // A failed selection closes the slots just opened, so the failed open leaves none behind.
    if (!NT_SUCCESS(status)) {
      CloseSlots();
      return status;
    }
    // Only successful opens are recorded.
    opened.push_back(client->ClientType);
    *currentFrame = GetCurrentFrame();
    return STATUS_SUCCESS;
  }

  // Every attempt is recorded, refused ones too. refusedSetting fails each time, while failSelects
  // fails only as many times as its count.
  NTSTATUS SelectAlternateSetting(ULONG setting, const StreamClientRecord*) override {
    selected.push_back(setting);
    if (setting == refusedSetting) return STATUS_UNSUCCESSFUL;
    if (failSelects > 0) {
      --failSelects;
      return STATUS_UNSUCCESSFUL;
    }
    // Passes true for any nonzero setting and false for setting 0.
    UpdatePendingIo(setting != 0);
    return STATUS_SUCCESS;
  }

  // Runs under the stream spin lock at DISPATCH_LEVEL. A disconnected or non-running stream gives
  // STATUS_UNSUCCESSFUL; no free slot gives STATUS_BUFFER_TOO_SMALL.
  NTSTATUS SendStreamUrb() override {
    KIRQL irql = KeAcquireSpinLockRaiseToDpc(&m_StreamLock);
    NTSTATUS status = STATUS_SUCCESS;
    // A slot is taken only when the URB will be sent, so a refused send never holds a slot.
    UrbContext* context = (m_Disconnected || m_State != kStreamRunning) ? nullptr : TakeUrbSlot();
    if (m_Disconnected || m_State != kStreamRunning) {
      status = STATUS_UNSUCCESSFUL;
    } else if (context == nullptr) {
      status = STATUS_BUFFER_TOO_SMALL;
    } else {
      const ULONG packets = m_UrbLengthMs;
      context->Bytes = bytesPerMs_ * packets;
      // The render pull lets the client fill the slot buffer before it is processed and sent.
      StreamNotifyMessage pull = {};
      pull.Client = m_RunningClient;
      pull.Type = kStreamNotifyRenderPull;
      pull.Payload.Data.Buffer = context->Buffer;
      pull.Payload.Data.Bytes = context->Bytes;
      SendStreamMessage(&pull);
      ProcessLocked(context->Buffer, context->Bytes);
      // Slots are reused, so the URB is zeroed before each rebuild.
      RtlZeroMemory(context->Urb, GET_ISO_URB_SIZE(packets));
      auto& iso = context->Urb->UrbIsochronousTransfer;
      iso.Hdr.Length = static_cast<USHORT>(GET_ISO_URB_SIZE(packets));
      iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
      // Without explicit start frames the bus picks the frame and StartFrame is only recorded.
      iso.TransferFlags = m_ExplicitStartFrames ? 0 : USBD_START_ISO_TRANSFER_ASAP;
      iso.TransferBuffer = context->Buffer;
      iso.TransferBufferLength = context->Bytes;
      // Start frames advance by the packet count: 10-packet URBs from frame 1000 ask for 1000,
      // 1010, 1020.
      iso.StartFrame = m_NextStartFrame;
      iso.NumberOfPackets = packets;
      for (ULONG p = 0; p < packets; ++p) {
        // Packet p starts p milliseconds into the buffer: at 192 bytes per ms, offsets 0, 192,
        // 384.
        iso.IsoPacket[p].Offset = p * bytesPerMs_;
        iso.IsoPacket[p].Length = bytesPerMs_;
      }
      m_NextStartFrame += packets;
      status = SubmitUrb(context);
      // The lower device always pends, so a pending submission counts as success.
      if (status == STATUS_PENDING) status = STATUS_SUCCESS;
    }
    KeReleaseSpinLock(&m_StreamLock, irql);
    return status;
  }

  // Reports the URB's bytes as done, finishes the slot, then resubmits inline when asked and the
  // IRP succeeded. STATUS_MORE_PROCESSING_REQUIRED stops the I/O manager from completing further,
  // since the stream allocated the IRP.
  NTSTATUS UrbCompletion(PDEVICE_OBJECT, PIRP irp, UrbContext* context) override {
    StreamNotifyMessage done = {};
    done.Client = m_RunningClient;
    done.Type = kStreamNotifyBytesDone;
    done.Payload.BytesDone.Bytes = context->Bytes;
    SendStreamMessage(&done);
    FinishUrb(irp, context, TRUE);
    if (resubmitInline && NT_SUCCESS(irp->IoStatus.Status)) SendStreamUrb();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }

  std::vector<ULONG> opened;
  std::vector<ULONG> selected;
  int failOpens = 0;
  int failSelects = 0;
  ULONG refusedSetting = MAXULONG;  // the device refuses every selection of this setting
  bool resubmitInline = false;
  ULONG bytesPerMs_ = 0;
};

// A stream client as the WaveRT stream or the ASIO interface is: it records every message.
struct RecordingClient {
  struct Message {
    ULONG type;
    StreamClientRecord* client;
    ULONG value;  // URB length (type 2) or byte count
  };

  // Matches the callback-object signature: context is this recorder, argument1 the message. value
  // holds the URB length for transfer parameters, the byte count for render pulls, and 0 for every
  // other type.
  static void Callback(PVOID context, PVOID argument1, PVOID) {
    auto* self = static_cast<RecordingClient*>(context);
    auto* message = static_cast<StreamNotifyMessage*>(argument1);
    Message m{message->Type, message->Client, 0};
    if (message->Type == kStreamNotifyTransferParameters)
      m.value = message->Payload.TransferParameters.UrbLengthMs;
    if (message->Type == kStreamNotifyRenderPull) {
      m.value = message->Payload.Data.Bytes;
      // Only the recorded, started client has its buffer filled, with a byte counter that wraps at
      // 256 and carries across pulls, so tests can check data continuity.
      if (message->Client == self->record && self->record->Started) {
        auto* bytes = static_cast<uint8_t*>(message->Payload.Data.Buffer);
        for (ULONG i = 0; i < m.value; ++i) bytes[i] = static_cast<uint8_t>(self->next++);
      }
    }
    // Only the append to the list is done under the lock.
    std::lock_guard<std::mutex> lock(self->mutex);
    self->messages.push_back(m);
  }

  // Returns a filtered copy in arrival order.
  std::vector<Message> Of(ULONG type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Message> out;
    for (const Message& m : messages)
      if (m.type == type) out.push_back(m);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex);
    messages.clear();
  }

  StreamClientRecord* record = nullptr;
  uint8_t next = 0;
  std::mutex mutex;
  std::vector<Message> messages;
};

}  // namespace coretest
