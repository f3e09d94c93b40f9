// CUSBStream transfers: URB slots, open and close, start and stop, the common submission and
// completion, and the control thread that refills slots and recovers after transfer errors.
#include "common/CoreTrace.h"
#include "stream/UsbStream.h"

namespace {

// KeDelayExecutionThread counts in 100 ns units, and a negative value means relative: 100 × 10000
// = 1,000,000 units, which is 100 ms.
constexpr LONGLONG kRecoveryDelay = -100 * 10000LL;  // 100 ms, relative
constexpr ULONG kRecoveryLeadFrames = 2;             // a recovered stream restarts this soon
// AdvanceStartFrame keeps the next start frame at least this many frames past the current one.
constexpr ULONG kMinimumLeadFrames = 10;
// The size of the abort or reset URB that SendPipeRequest builds.
constexpr ULONG kPipeRequestBytes = sizeof(_URB_PIPE_REQUEST);

// The submission loops treat STATUS_BUFFER_TOO_SMALL like success and keep going; any other
// failure stops them.
bool CountsAsSubmitted(NTSTATUS status) { return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL; }

// The wait has no timeout and is not alertable, so it needs PASSIVE_LEVEL.
void WaitFor(KEVENT* event) { KeWaitForSingleObject(event, Executive, KernelMode, FALSE, nullptr); }

}  // namespace

// ---- slots and contexts ----

NTSTATUS CUSBStream::AllocateUrbContext(UrbContext** out) {
  *out = nullptr;
  // The lookaside lists exist only between OpenSlots and CloseSlots.
  if (!m_LookasidesReady) return STATUS_INSUFFICIENT_RESOURCES;
  auto* context = static_cast<UrbContext*>(ExAllocateFromNPagedLookasideList(&m_ContextLookaside));
  if (context == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Zeroing leaves every pointer null, so ReleaseUrbContext after a partial failure frees only
  // what was obtained.
  RtlZeroMemory(context, sizeof(*context));
  context->Stream = this;
  context->Buffer = ExAllocateFromNPagedLookasideList(&m_BufferLookaside);
  context->Urb = static_cast<PURB>(ExAllocateFromNPagedLookasideList(&m_UrbLookaside));
  // The IRP comes from the USB device interface; without it Irp stays null and the allocation
  // fails.
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb != nullptr) {
    context->Irp = usb->AllocateIrp();
    usb->Release();
  }
  if (context->Buffer == nullptr || context->Urb == nullptr || context->Irp == nullptr) {
    ReleaseUrbContext(context);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // A fresh IRP starts with the same status that ReturnUrbSlot gives a reused one.
  context->Irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
  *out = context;
  return STATUS_SUCCESS;
}

// Null is accepted, and each part is freed only when present.
void CUSBStream::ReleaseUrbContext(UrbContext* context) {
  if (context == nullptr) return;
  if (context->Buffer != nullptr) ExFreeToNPagedLookasideList(&m_BufferLookaside, context->Buffer);
  if (context->Urb != nullptr) ExFreeToNPagedLookasideList(&m_UrbLookaside, context->Urb);
  if (context->Irp != nullptr) IoFreeIrp(context->Irp);
  ExFreeToNPagedLookasideList(&m_ContextLookaside, context);
}

UrbContext* CUSBStream::TakeUrbSlot() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_SlotLock, &handle);
  UrbContext* context = nullptr;
  // Only the first UrbCount slots, at most 50, are handed out. With UrbCount 8 only slots 0 to 7
  // are used. Null comes back when all of them are busy.
  const ULONG slots = m_UrbCount < kUrbSlots ? m_UrbCount : kUrbSlots;
  for (ULONG i = 0; i < slots && context == nullptr; ++i) {
    // The context moves from the free table to the busy table at the same index, under SlotLock.
    if (m_BusySlots[i] == nullptr && m_FreeSlots[i] != nullptr) {
      context = m_FreeSlots[i];
      m_FreeSlots[i] = nullptr;
      m_BusySlots[i] = context;
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  return context;
}

// The IRP is made ready for its next use before the slot is free: once it is, a completion on
// another processor may take it and submit it.
void CUSBStream::ReturnUrbSlot(UrbContext* context) {
  IoReuseIrp(context->Irp, STATUS_NOT_SUPPORTED);
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_SlotLock, &handle);
  const ULONG i = context->SlotIndex;
  // A context that is not in its busy entry, because it was already returned or released, is left
  // alone.
  if (i < kUrbSlots && m_BusySlots[i] == context) {
    m_BusySlots[i] = nullptr;
    m_FreeSlots[i] = context;
  }
  KeReleaseInStackQueuedSpinLock(&handle);
}

// Only contexts in the free table are released. Busy entries are cleared only where a free context
// was found.
NTSTATUS CUSBStream::FreeUrbSlots() {
  for (ULONG i = 0; i < kUrbSlots; ++i) {
    if (m_FreeSlots[i] != nullptr) {
      ReleaseUrbContext(m_FreeSlots[i]);
      m_FreeSlots[i] = nullptr;
      m_BusySlots[i] = nullptr;
    }
  }
  return STATUS_SUCCESS;
}

void CUSBStream::AdvanceStartFrame() {
  const ULONG current = GetCurrentFrame();
  // The signed difference survives frame counter wraparound. With current 0xFFFFFFF8 and next 3,
  // current + 10 wraps to 2 and 3 − 2 = 1, so next is not behind. With current 95 and next 100,
  // 100 − 105 = −5, so next becomes 105.
  if (static_cast<LONG>(m_NextStartFrame - (current + kMinimumLeadFrames)) < 0) {
    CoreTrace(TRACE_LEVEL_INFORMATION, "CUSBStream::AdvanceStartFrame: %u behind %u", m_NextStartFrame, current);
    m_NextStartFrame = current + kMinimumLeadFrames;
  }
}

NTSTATUS CUSBStream::OpenSlots(const StreamClientRecord* client, ULONG urbBytes, ULONG bufferBytes) {
  // After EndStreaming the stream refuses every open, even when it is closed.
  if (m_Ended) return STATUS_INVALID_DEVICE_STATE;
  if (m_State != kStreamClosed) return STATUS_INSUFFICIENT_RESOURCES;
  if (client == nullptr || urbBytes == 0 || bufferBytes == 0) return STATUS_INVALID_PARAMETER;
  m_UrbLengthMs = client->UrbLengthMs;
  m_UrbCount = client->UrbCount < kUrbSlots ? client->UrbCount : kUrbSlots;
  // State becomes Open before any allocation; CloseSlots puts it back to Closed on failure.
  InterlockedExchange(&m_State, kStreamOpen);
  ExInitializeNPagedLookasideList(&m_UrbLookaside, nullptr, nullptr, POOL_NX_ALLOCATION, urbBytes, kTagUrb, 0);
  ExInitializeNPagedLookasideList(&m_ContextLookaside, nullptr, nullptr, POOL_NX_ALLOCATION, sizeof(UrbContext),
                                  kTagUrb, 0);
  ExInitializeNPagedLookasideList(&m_BufferLookaside, nullptr, nullptr, POOL_NX_ALLOCATION, bufferBytes, kTagUrb, 0);
  // The flag is set before the loop because AllocateUrbContext refuses without it.
  m_LookasidesReady = true;
  // All 50 slots get a context whatever UrbCount is; TakeUrbSlot limits their use.
  RtlZeroMemory(m_BusySlots, sizeof(m_BusySlots));
  for (ULONG i = 0; i < kUrbSlots; ++i) {
    UrbContext* context = nullptr;
    NTSTATUS status = AllocateUrbContext(&context);
    if (!NT_SUCCESS(status)) {
      // CloseSlots releases the contexts made so far, deletes the lists and closes the stream.
      CloseSlots();
      return status;
    }
    context->SlotIndex = i;
    m_FreeSlots[i] = context;
  }
  InterlockedExchange(&m_InFlight, 0);
  return STATUS_SUCCESS;
}

// Contexts go back to the lookaside lists before the lists are deleted.
void CUSBStream::CloseSlots() {
  FreeUrbSlots();
  if (m_LookasidesReady) {
    ExDeleteNPagedLookasideList(&m_UrbLookaside);
    ExDeleteNPagedLookasideList(&m_ContextLookaside);
    ExDeleteNPagedLookasideList(&m_BufferLookaside);
    m_LookasidesReady = false;
  }
  InterlockedExchange(&m_State, kStreamClosed);
}

void CUSBStream::UpdatePendingIo(BOOLEAN holdsBandwidth) {
  // Calls that change nothing are ignored, so the device sees one AddPendingIo per stream at most.
  // Without the device the flag stays as it was.
  if (holdsBandwidth == (m_HoldsPendingIo ? TRUE : FALSE)) return;
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return;
  if (holdsBandwidth)
    usb->AddPendingIo();
  else
    usb->ReleasePendingIo();
  usb->Release();
  m_HoldsPendingIo = holdsBandwidth != FALSE;
}

// ---- class-specific defaults ----

NTSTATUS CUSBStream::SelectAlternateSetting(ULONG, const StreamClientRecord*) { return STATUS_NOT_IMPLEMENTED; }

// The class parts override this; the base submits nothing.
NTSTATUS CUSBStream::SendStreamUrb() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBStream::SendStartUrb() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSBStream::OpenStream(StreamClientRecord*, ULONG*) { return STATUS_UNSUCCESSFUL; }

// The base accepts every setting.
BOOLEAN CUSBStream::IsValidAlternateSetting(ULONG) { return TRUE; }

// Alternate setting 0 is selected with no client.
NTSTATUS CUSBStream::SelectZeroBandwidth() { return SelectAlternateSetting(0, nullptr); }

NTSTATUS CUSBStream::AbortPipe() {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  // Only the selected setting's data pipe is aborted.
  NTSTATUS status = SendPipeRequest(usb, URB_FUNCTION_ABORT_PIPE, m_DataPipeIndex);
  usb->Release();
  return status;
}

NTSTATUS CUSBStream::SendPipeRequest(UsbDeviceInterface* usb, USHORT function, UCHAR pipeIndex) {
  PAGED_CODE();
  // Without interface information, or with an out-of-range pipe index, nothing is sent.
  if (m_InterfaceInfo == nullptr || pipeIndex >= m_InterfaceInfo->NumberOfPipes) return STATUS_INVALID_DEVICE_STATE;
  auto* urb = static_cast<PURB>(AllocateZeroedPool(kPipeRequestBytes, NonPagedPoolNx, kTagUrb));
  if (urb == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // The URB is sent synchronously and freed after the call returns, whatever its result.
  urb->UrbHeader.Length = static_cast<USHORT>(kPipeRequestBytes);
  urb->UrbHeader.Function = function;
  urb->UrbPipeRequest.PipeHandle = m_InterfaceInfo->Pipes[pipeIndex].PipeHandle;
  NTSTATUS status = usb->SubmitUrbSync(urb);
  FreeTaggedPool(urb);
  return status;
}

// ---- submission and completion ----

NTSTATUS CUSBStream::UrbCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context) {
  auto* urbContext = static_cast<UrbContext*>(context);
  // SubmitUrb registers this routine with the slot's context; it forwards to the virtual
  // UrbCompletion so each class completes its own URBs.
  return urbContext->Stream->UrbCompletion(deviceObject, irp, urbContext);
}

NTSTATUS CUSBStream::SubmitUrb(UrbContext* context) {
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  // The next stack location carries IOCTL_INTERNAL_USB_SUBMIT_URB, with the URB as Argument1.
  PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(context->Irp);
  next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
  next->Parameters.Others.Argument1 = context->Urb;
  // The routine runs on success, on error and on cancel.
  IoSetCompletionRoutine(context->Irp, UrbCompletionRoutine, context, TRUE, TRUE, TRUE);
  // InFlight goes up before the IRP goes down, so a completion that runs at once cannot take it
  // below zero. The first URB in flight clears IdleEvent so that waiters block.
  if (InterlockedIncrement(&m_InFlight) == 1) KeClearEvent(&m_IdleEvent);
  NTSTATUS status = usb->SubmitIrp(context->Irp);
  usb->Release();
  return status;
}

void CUSBStream::FinishUrb(PIRP irp, UrbContext* context, BOOLEAN keepSlot) {
  const NTSTATUS irpStatus = irp->IoStatus.Status;
  // CloseStream uses this flag to ignore select failures, and RecoverStream also sets it.
  if (irpStatus == STATUS_DEVICE_NOT_CONNECTED || irpStatus == STATUS_NO_SUCH_DEVICE) m_Disconnected = 1;
  // Only a running stream reports to the control thread. StopTransfer leaves Running before it
  // waits, so late completions signal nothing.
  if (m_State == kStreamRunning) {
    const bool failed = !NT_SUCCESS(irpStatus) || !USBD_SUCCESS(context->Urb->UrbHeader.Status);
    if (failed) {
      // A failure moves any state to Recover, but the event is set only on entering it.
      if (InterlockedExchange(&m_ErrorState, kErrorRecover) != kErrorRecover) {
        KeSetEvent(&m_ErrorEvent, IO_SOUND_INCREMENT, FALSE);
      }
    } else if (InterlockedCompareExchange(&m_ErrorState, kErrorResubmit, kErrorNone) == kErrorNone) {
      KeSetEvent(&m_ErrorEvent, IO_SOUND_INCREMENT, FALSE);
    }
  }
  // A kept slot goes back for reuse. Otherwise its free entry stays null, and TakeUrbSlot skips
  // that slot until the slots are reopened.
  if (keepSlot) {
    ReturnUrbSlot(context);
  } else {
    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&m_SlotLock, &handle);
    if (context->SlotIndex < kUrbSlots && m_BusySlots[context->SlotIndex] == context) {
      m_BusySlots[context->SlotIndex] = nullptr;
    }
    KeReleaseInStackQueuedSpinLock(&handle);
    ReleaseUrbContext(context);
  }
  // The last completion sets IdleEvent, which StartTransfer, StopTransfer and RecoverStream wait
  // on.
  if (InterlockedDecrement(&m_InFlight) == 0) KeSetEvent(&m_IdleEvent, IO_SOUND_INCREMENT, FALSE);
}

NTSTATUS CUSBStream::UrbCompletion(PDEVICE_OBJECT, PIRP irp, UrbContext* context) {
  // The base frees the context. STATUS_MORE_PROCESSING_REQUIRED stops completion processing of
  // this driver-allocated IRP, which ReleaseUrbContext frees.
  FinishUrb(irp, context, FALSE);
  return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---- open, close, start, stop ----

NTSTATUS CUSBStream::CloseStream() {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  // A running stream must be stopped first.
  if (m_State != kStreamOpen) return STATUS_INVALID_PARAMETER;
  // The slots and interface information are freed even when the select fails. That failure is
  // returned only while the device is still connected.
  NTSTATUS selectStatus = SelectZeroBandwidth();
  CloseSlots();
  FreeTaggedPool(m_InterfaceInfo);
  m_InterfaceInfo = nullptr;
  if (!NT_SUCCESS(selectStatus) && !m_Disconnected) return selectStatus;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StartTransfer(ULONG startFrame, ULONG explicitStartFrames) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  // A transfer already in flight is never started over: waiting for it to drain here would
  // hold EngineMutex for ever.
  if (m_State == kStreamRunning) return STATUS_UNSUCCESSFUL;
  // A stream that is not open waits for in-flight URBs to finish and then refuses.
  if (m_State != kStreamOpen) {
    WaitFor(&m_IdleEvent);
    return STATUS_UNSUCCESSFUL;
  }
  // The limiter gets the format, and the error state and event are reset, before Running lets
  // completions signal.
  StartEffectProcessor();
  InterlockedExchange(&m_ErrorState, kErrorNone);
  m_NextStartFrame = startFrame;
  m_ExplicitStartFrames = explicitStartFrames != 0;
  KeClearEvent(&m_ErrorEvent);
  InterlockedExchange(&m_State, kStreamRunning);

  ListNode* position = m_DspUnits->GetHeadPosition();
  DspUnitInterface* unit = nullptr;
  // DSP units start in list order. The first refusal ends the loop, but the transfer still starts.
  while (m_DspUnits->GetNext(&position, &unit)) {
    if (!NT_SUCCESS(unit->StartDSP(&m_CurrentFormat))) break;
  }

  m_InitialUrbsLeft = m_UrbCount;
  NTSTATUS status = STATUS_SUCCESS;
  // Up to UrbCount URBs are submitted, stopping at the first failure that does not count as
  // submitted.
  for (ULONG i = 0; i < m_UrbCount && CountsAsSubmitted(status); ++i) status = SendStreamUrb();
  if (!CountsAsSubmitted(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::StartTransfer: interface %u status 0x%08X", m_EngineId, status);
    // The URBs already sent are drained before the stream returns to Open with the failure.
    WaitFor(&m_IdleEvent);
    InterlockedExchange(&m_State, kStreamOpen);
    return status;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StopTransfer() {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  if (m_State != kStreamRunning) return STATUS_UNSUCCESSFUL;
  // Open is set first so completions stop signalling, then every in-flight URB is waited for.
  InterlockedExchange(&m_State, kStreamOpen);
  WaitFor(&m_IdleEvent);
  NTSTATUS status = STATUS_SUCCESS;
  ListNode* position = m_DspUnits->GetHeadPosition();
  DspUnitInterface* unit = nullptr;
  while (NT_SUCCESS(status) && m_DspUnits->GetNext(&position, &unit)) status = unit->Reset();
  // The limiter's rings go back to silence even when a DSP unit refused its reset.
  ResetEffectProcessor();
  // This returns the first DSP reset failure, or success.
  return status;
}

NTSTATUS CUSBStream::EndStreaming() {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  // Set first, so any later OpenSlots refuses.
  m_Ended = 1;
  // A running stream is stopped and then closed, and both client records are dropped.
  if (m_State == kStreamRunning) StopTransfer();
  if (m_State == kStreamOpen) CloseStream();
  m_RunningClient = nullptr;
  m_AcquiredClient = nullptr;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBStream::StartStreaming() {
  PAGED_CODE();
  // The running client's format picks the setting to select again.
  if (m_RunningClient == nullptr) return STATUS_INVALID_DEVICE_STATE;
  ULONG setting = 0;
  NTSTATUS status = FindAlternateSetting(&m_RunningClient->Format, &setting);
  if (NT_SUCCESS(status)) status = SelectAlternateSetting(setting, m_RunningClient);
  if (!NT_SUCCESS(status)) return status;
  // The counter restarts at zero for the new submissions.
  InterlockedExchange(&m_InFlight, 0);
  OnStreamingRestart();
  KeClearEvent(&m_ErrorEvent);
  // The restart begins two frames ahead: at frame 1000 the first start frame is 1002.
  m_NextStartFrame = GetCurrentFrame() + kRecoveryLeadFrames;
  InterlockedExchange(&m_ErrorState, kErrorNone);
  for (ULONG i = 0; i < m_UrbCount && CountsAsSubmitted(status); ++i) status = SendStreamUrb();
  return CountsAsSubmitted(status) ? STATUS_SUCCESS : status;
}

NTSTATUS CUSBStream::RecoverStream() {
  PAGED_CODE();
  if (m_Hal == nullptr) return STATUS_UNSUCCESSFUL;
  PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
  // The reference keeps the device object alive for the whole recovery.
  if (device != nullptr) ObReferenceObject(device);
  UsbDeviceInterface* usb = QueryUsbDevice();
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  if (usb != nullptr) {
    // All in-flight URBs must finish before the port is touched.
    WaitFor(&m_IdleEvent);
    InterlockedExchange(&m_ErrorState, kErrorNone);
    // A true result from ResetPortIfNeeded marks the device gone, and no restart is tried.
    m_Disconnected = usb->ResetPortIfNeeded() ? 1 : 0;
    if (m_Disconnected) {
      status = STATUS_DEVICE_NOT_CONNECTED;
    } else {
      LARGE_INTEGER delay;
      delay.QuadPart = kRecoveryDelay;
      // The 100 ms pause comes before zero bandwidth is selected and the stream restarts.
      KeDelayExecutionThread(KernelMode, FALSE, &delay);
      status = SelectZeroBandwidth();
      if (NT_SUCCESS(status)) {
        // The client gets its restart parameters before the first URB of the restart.
        SendTransferParameters(m_RunningClient, TRUE);
        status = StartStreaming();
      }
      if (!NT_SUCCESS(status)) {
        // The stream stays running with nothing in flight and its client is not told; the port
        // cycle is all that is left to bring the device back.
        CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::RecoverStream: interface %u gives up 0x%08X, port cycled", m_EngineId,
                  status);
        usb->CyclePort();
      }
    }
    usb->Release();
  }
  CoreTrace(TRACE_LEVEL_INFORMATION, "CUSBStream::RecoverStream: interface %u status 0x%08X", m_EngineId, status);
  if (device != nullptr) ObDereferenceObject(device);
  return status;
}

NTSTATUS CUSBStream::CyclicControlLoop() {
  PAGED_CODE();
  // Index 0 is the error event. Only STATUS_WAIT_0 keeps the loop going; the stop event or any
  // other result ends it.
  PVOID events[] = {&m_ErrorEvent, &m_StopEvent};
  for (;;) {
    NTSTATUS wake = KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
    if (wake != STATUS_WAIT_0) break;
    KernelMutexGuard guard(m_EngineMutex);
    // Signals that arrive while the stream is not running are dropped.
    if (m_State != kStreamRunning) continue;
    // Resubmit goes back to None, then URBs are sent until one fails or the stream stops, which
    // refills the free slots.
    if (InterlockedCompareExchange(&m_ErrorState, kErrorNone, kErrorResubmit) == kErrorResubmit) {
      while (m_State == kStreamRunning && NT_SUCCESS(SendStreamUrb())) {}
    } else if (m_ErrorState == kErrorRecover) {
      CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::CyclicControlLoop: interface %u recovering", m_EngineId);
      // When the device is gone the stop event is set, so the next wait ends the thread.
      if (RecoverStream() == STATUS_DEVICE_NOT_CONNECTED) KeSetEvent(&m_StopEvent, 0, FALSE);
    }
  }
  // This tells waiters that the loop has ended.
  KeSetEvent(&m_ThreadDoneEvent, IO_SOUND_INCREMENT, FALSE);
  return STATUS_SUCCESS;
}
