// CUSBDev's ASIO buffers and streaming: one ring per ASIO stream mapped into the owner's
// process, the ASIO path as a type-5 client of the USB streams, the copies between rings and
// transfers, buffer switches, the held stop request and the power transitions.
// IRQL: the operations run at PASSIVE_LEVEL under AsioLock; AsioStreamCallback and what it
// calls run at DISPATCH_LEVEL (or under the stream's lock) and take only AsioChannelLock.
#include "usb/USBDev.h"

#include "common/DriverTrace.h"
#include "common/PoolHelpers.h"

namespace {

// Lead, in USB frames, between the current frame and the common start frame of all ASIO streams.
constexpr ULONG kStartLeadFrames = 5;
// Byte written over DSD ring data when the rings are made.
constexpr UCHAR kDsdIdleFill = 0x69;
// Byte written into active DSD rings when their streams stop.
constexpr UCHAR kDsdStopFill = 0x96;
constexpr KPRIORITY kSwitchIncrement = 8;
// Vendor request number SendAsioVendorRequest sends.
constexpr UCHAR kAsioStartRequest = 7;

// vendor, product: devices told by vendor request 7 when ASIO streaming starts and stops
struct AsioStartRequestDevice {
  USHORT VendorId;
  USHORT ProductId;
};
// Only devices matching one of these vendor and product pairs receive the start and stop request.
constexpr AsioStartRequestDevice kAsioStartRequestDevices[] = {
    {0x0B05, 0x17A8}, {0x0B05, 0x17CD}, {0x0B05, 0x17F3}, {0x1043, 0x8592}, {0x1043, 0x8593},
};

// Each ring begins with the header PublishAsioHeader writes; the sample data follows it.
PUCHAR RingData(const AsioStreamSlot& slot) { return slot.Ring + sizeof(AsioRingHeader); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Rings

void CUSBDev::PublishAsioHeader(AsioStreamSlot& slot) {
  // The kernel's State is the source of truth; copying it into the ring lets the owner's mapping
  // read positions and counts, and nothing is read back.
  if (slot.Ring != nullptr) RtlCopyMemory(slot.Ring, &slot.State, sizeof(AsioRingHeader));
}

NTSTATUS CUSBDev::AllocateAsioRings(CAsioClient* owner) {
  // Engines beyond AsioSlotCount get no ring.
  const ULONG engines = GetStreamEngineCount() < AsioSlotCount ? GetStreamEngineCount() : AsioSlotCount;
  const ULONG bytesPerSample = AsioBytesPerSample(owner->Mode, AsioSampleTypeInEffect);
  const ULONG rate = static_cast<ULONG>(owner->SampleRate);
  ULONG firstChannel[2] = {};
  // Recorded so FreeAsioRings can undo the user mappings in this process later.
  AsioOwnerProcess = PsGetCurrentProcess();
  for (ULONG i = 0; i < engines; ++i) {
    StreamEngineBaseInterface* engine = nullptr;
    if (!IsAsioStream(i) || !NT_SUCCESS(GetStreamEngine(i, &engine))) continue;
    AsioStreamSlot& slot = AsioSlots[i];
    const ULONG channels = MaxAsioChannels(engine, owner->Mode);
    const ULONG size = AsioRingBytes(owner->Mode, rate, channels, bytesPerSample);
    // A zero size stops the allocation; rings already made stay for the caller to free with
    // FreeAsioRings.
    if (size == 0) return STATUS_NO_MATCH;
    const ULONG total = size + sizeof(AsioRingHeader);
    // Nonpaged pool, which MmBuildMdlForNonPagedPool requires.
    slot.Ring = static_cast<PUCHAR>(AllocateZeroedPool(total, NonPagedPoolNx, kTagUsbDev));
    if (slot.Ring == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // PCM rings start as silence from the zeroed allocation; DSD rings get the idle fill instead.
    if (owner->Mode == kAsioModeDsd) RtlFillMemory(RingData(slot), size, kDsdIdleFill);
    slot.Mdl = IoAllocateMdl(slot.Ring, total, FALSE, TRUE, nullptr);
    if (slot.Mdl == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    MmBuildMdlForNonPagedPool(slot.Mdl);
    // The mapping signals failure by a null address, never by raising.
    PVOID user = MmMapLockedPagesSpecifyCache(slot.Mdl, UserMode, MmCached, nullptr, FALSE,
                                              HighPagePriority | MdlMappingNoExecute);
    if (user == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    slot.UserAddress = reinterpret_cast<ULONG_PTR>(user);
    // Engine type 0 is render and any other type is capture; the direction indexes firstChannel.
    const ULONG direction = engine->GetType() != 0 ? 1 : 0;
    slot.State = {};
    slot.State.IsInput = direction;
    slot.State.Channels = channels;
    // Channel numbers run on within each direction in slot order. Example: render streams of 2 and
    // 4 channels get FirstChannel 0 and 2, so the second covers channels 2 to 5.
    slot.State.FirstChannel = firstChannel[direction];
    slot.State.Size = size;
    firstChannel[direction] += channels;
    PublishAsioHeader(slot);
  }
  return STATUS_SUCCESS;
}

void CUSBDev::ActivateAsioRings(const AsioBufferEntry* entries, ULONG count) {
  // Each entry activates the one ring of its direction whose channel range contains it; unmatched
  // entries are ignored, and duplicates change nothing.
  for (ULONG k = 0; k < count; ++k) {
    const ULONG direction = entries[k].IsInput != 0 ? 1 : 0;
    const ULONG channel = entries[k].Channel;
    for (ULONG i = 0; i < AsioSlotCount; ++i) {
      AsioRingHeader& state = AsioSlots[i].State;
      if (AsioSlots[i].Ring == nullptr || state.IsInput != direction) continue;
      // Testing the lower bound first keeps the subtraction from wrapping.
      if (channel < state.FirstChannel || channel - state.FirstChannel >= state.Channels) continue;
      state.Active = 1;
      break;
    }
  }
}

// The buffer switches a client waits for come from the last capture ring, else the last ring.
void CUSBDev::ChooseAsioSignalRing() {
  LONG signal = -1;
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    const AsioRingHeader& state = AsioSlots[i].State;
    if (AsioSlots[i].Ring == nullptr || state.Active == 0) continue;
    const bool capture = state.IsInput != 0;
    // A capture ring, once picked, is not replaced by a later render ring. Example: render 0,
    // capture 1, render 2 picks slot 1; with render rings only, the last active one wins.
    if (signal < 0 || capture || AsioSlots[signal].State.IsInput == 0) signal = static_cast<LONG>(i);
  }
  // One ring gets Signal, or none when no ring is active.
  for (ULONG i = 0; i < AsioSlotCount; ++i) AsioSlots[i].State.Signal = static_cast<LONG>(i) == signal ? 1 : 0;
}

// The mappings belong to the owner's process: undone there, attaching when called elsewhere.
void CUSBDev::FreeAsioRings() {
  KAPC_STATE apc;
  // MmUnmapLockedPages for a user mapping must run in the process holding that mapping.
  const bool attach = AsioOwnerProcess != nullptr && AsioOwnerProcess != PsGetCurrentProcess();
  if (attach) KeStackAttachProcess(AsioOwnerProcess, &apc);
  // Partly built slots are handled: each step checks what exists, and the slot is zeroed
  // afterwards.
  for (ULONG i = 0; AsioSlots != nullptr && i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.UserAddress != 0) MmUnmapLockedPages(reinterpret_cast<PVOID>(slot.UserAddress), slot.Mdl);
    if (slot.Mdl != nullptr) IoFreeMdl(slot.Mdl);
    FreeTaggedPool(slot.Ring);
    slot = {};
  }
  if (attach) KeUnstackDetachProcess(&apc);
  AsioOwnerProcess = nullptr;
}

void CUSBDev::ResetAsioRings(PKEVENT bufferSwitchEvent) {
  const ULONG mode = AsioOwner->Mode;
  const ULONGLONG unitsPerMs = AsioUnitsPerMs(mode, static_cast<ULONG>(AsioOwner->SampleRate));
  KIRQL irql;
  KeAcquireSpinLock(&AsioChannelLock, &irql);
  // BuildAsioWaveFormat later overwrites this with the size from the chosen format.
  AsioSampleBytes = AsioBytesPerSample(mode, AsioSampleTypeInEffect);
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.Ring == nullptr) continue;
    AsioRingHeader& state = slot.State;
    // Capture rings restart at offset zero with no switches counted.
    state.Position = state.StartPosition = state.InFlight = state.Switches = 0;
    if (state.IsInput == 0) {
      // Bytes one URB carries for this ring. Example: 2 channels, 4-byte samples, 1 ms URBs and 48
      // units per ms give 384 bytes.
      const ULONGLONG urbBytes =
          static_cast<ULONGLONG>(state.Channels) * AsioSampleBytes * AsioGeometry.UrbLengthMs * unitsPerMs;
      // With two URBs or fewer the kernel starts one transfer before the end.
      if (AsioGeometry.Urbs <= 2 && urbBytes <= state.Size) {
        // With Urbs 2 and a ring of at least 384 bytes, reading starts 384 bytes before the end.
        state.Position = state.StartPosition = state.Size - static_cast<ULONG>(urbBytes);
      }
      // At least two URBs' worth is reported in flight: Urbs 2 gives 768 bytes and Urbs 4 gives 3
      // * 384 = 1152, clamped at MAXULONG.
      const ULONGLONG held = (AsioGeometry.Urbs - 1 > 2 ? AsioGeometry.Urbs - 1 : 2) * urbBytes;
      state.InFlight = held <= MAXULONG ? static_cast<ULONG>(held) : MAXULONG;
    }
    PublishAsioHeader(slot);
  }
  // Stored under the lock CountAsioBufferSwitch reads it under, so a callback sees either no event
  // or the new one.
  AsioOwner->BufferSwitchEvent = bufferSwitchEvent;
  KeReleaseSpinLock(&AsioChannelLock, irql);
}

PKEVENT CUSBDev::TakeAsioBufferSwitchEvent() {
  // The reference is taken away under the callback's lock, so no later switch signals it; the
  // caller must dereference it.
  if (AsioOwner == nullptr) return nullptr;
  KIRQL irql;
  KeAcquireSpinLock(&AsioChannelLock, &irql);
  PKEVENT event = AsioOwner->BufferSwitchEvent;
  AsioOwner->BufferSwitchEvent = nullptr;
  KeReleaseSpinLock(&AsioChannelLock, irql);
  return event;
}

// ---------------------------------------------------------------------------------------------
// The USB streams

StreamEngineInterface* CUSBDev::QueryAsioEngine(ULONG index) {
  // Returns a referenced interface; every caller releases it after use.
  StreamEngineBaseInterface* engine = nullptr;
  if (!NT_SUCCESS(GetStreamEngine(index, &engine))) return nullptr;
  PVOID stream = nullptr;
  if (!NT_SUCCESS(engine->QueryInterface(IID_StreamEngineInterface, &stream))) return nullptr;
  return static_cast<StreamEngineInterface*>(stream);
}

NTSTATUS CUSBDev::BuildAsioWaveFormat(ULONG index, WAVEFORMATEXTENSIBLE* format) {
  StreamEngineBaseInterface* engine = nullptr;
  NTSTATUS status = GetStreamEngine(index, &engine);
  if (!NT_SUCCESS(status)) return status;
  status = FindAsioStreamFormat(engine, AsioOwner->Mode, AsioSampleTypeInEffect,
                                static_cast<ULONG>(AsioOwner->SampleRate), AsioSlots[index].State.Channels, format);
  // Example: wBitsPerSample 24 gives 3 bytes per sample.
  if (NT_SUCCESS(status)) AsioSampleBytes = format->Format.wBitsPerSample / 8;
  return status;
}

NTSTATUS CUSBDev::RegisterAsioStreams(CAsioClient* owner) {
  // URB length and count come from the owner's requested buffer length and units per ms;
  // ResetAsioRings and AcquireStream both use them.
  AsioGeometry =
      ComputeAsioUrbGeometry(AsioBufferLength, AsioUnitsPerMs(owner->Mode, static_cast<ULONG>(owner->SampleRate)));
  NTSTATUS status = STATUS_INVALID_PARAMETER;  // no ring was asked for
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.Ring == nullptr || slot.State.Active == 0) continue;
    WAVEFORMATEXTENSIBLE format = {};
    status = BuildAsioWaveFormat(i, &format);
    StreamEngineInterface* stream = NT_SUCCESS(status) ? QueryAsioEngine(i) : nullptr;
    if (NT_SUCCESS(status) && stream == nullptr) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
      // Registers the ASIO path with AsioStreamCallback and this device as context; the returned
      // client record is what notifications are matched on.
      status = stream->AcquireStream(kClientTypeAsio, &format, AsioGeometry.UrbLengthMs, AsioGeometry.InFlight,
                                     AsioStreamCallback, this, &slot.StreamClient);
      stream->Release();
    }
    if (!NT_SUCCESS(status)) {
      TraceError(TRACE_USBDEV, "CUSBDev::RegisterAsioStreams engine %u: 0x%08X", i, status);
      // Every registration made so far is undone, so a failure leaves no slot registered.
      ReleaseAsioStreams();
      return status;
    }
  }
  return status;
}

void CUSBDev::ReleaseAsioStreams() {
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.StreamClient == nullptr) continue;
    StreamEngineInterface* stream = QueryAsioEngine(i);
    const NTSTATUS status =
        stream != nullptr ? stream->ReleaseStream(slot.StreamClient->Registration) : STATUS_UNSUCCESSFUL;
    if (stream != nullptr) stream->Release();
    if (!NT_SUCCESS(status)) TraceError(TRACE_USBDEV, "CUSBDev::ReleaseAsioStreams engine %u: 0x%08X", i, status);
    // Cleared even when the release fails, so a second call does nothing.
    slot.StreamClient = nullptr;
  }
}

// Pauses and unprepares the streams of the first `count` slots (what a failed start prepared).
void CUSBDev::UnprepareAsioStreams(ULONG count) {
  for (ULONG i = 0; i < count && i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.StreamClient == nullptr) continue;
    StreamEngineInterface* stream = QueryAsioEngine(i);
    if (stream == nullptr) continue;
    // Paused before being unprepared, the same order StopAsioStreams uses.
    stream->PauseStream(slot.StreamClient->Registration, nullptr);
    stream->UnprepareStream(slot.StreamClient->Registration);
    stream->Release();
  }
}

void CUSBDev::SendAsioVendorRequest(USHORT value) {
  bool listed = false;
  for (const auto& device : kAsioStartRequestDevices)
    listed = listed || (device.VendorId == VendorId && device.ProductId == ProductId);
  if (!listed) return;
  auto* urb = static_cast<PURB>(
      AllocateZeroedPool(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), NonPagedPoolNx, kTagUsbDevUrb));
  if (urb == nullptr) return;
  // An out-direction vendor request with no data stage; the value is 1 on start and 0 on stop.
  // Allocation or submission failures go unreported.
  UsbBuildVendorRequest(urb, URB_FUNCTION_VENDOR_DEVICE, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST),
                        USBD_TRANSFER_DIRECTION_OUT, 0, kAsioStartRequest, value, 0, nullptr, nullptr, 0, nullptr);
  SubmitUrbSync(urb);
  FreeTaggedPool(urb);
}

NTSTATUS CUSBDev::StartAsioStreams() {
  // The first pass prepares every registered stream; a failure at slot i unprepares only the slots
  // before it.
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.StreamClient == nullptr) continue;
    WAVEFORMATEXTENSIBLE format = {};
    NTSTATUS status = BuildAsioWaveFormat(i, &format);
    StreamEngineInterface* stream = NT_SUCCESS(status) ? QueryAsioEngine(i) : nullptr;
    if (NT_SUCCESS(status) && stream == nullptr) status = STATUS_UNSUCCESSFUL;
    if (NT_SUCCESS(status)) {
      ULONG urbLength = 0;
      ULONG frame = 0;
      status = stream->PrepareStream(slot.StreamClient->Registration, &urbLength, &frame);
      stream->Release();
    }
    if (!NT_SUCCESS(status)) {
      TraceError(TRACE_USBDEV, "CUSBDev::StartAsioStreams prepare of engine %u: 0x%08X", i, status);
      UnprepareAsioStreams(i);
      return status;
    }
  }
  // One start frame for every stream, taken once all are open.
  ULONG frame = 0;
  GetCurrentFrameNumber(&frame);
  // Example: current frame 1000 gives start frame 1005 for every stream, so they begin together.
  const ULONG startFrame = frame + kStartLeadFrames;
  // Capture streams start before render streams.
  constexpr ULONG kCaptureThenRender[] = {1, 0};
  for (ULONG direction : kCaptureThenRender) {
    for (ULONG i = 0; i < AsioSlotCount; ++i) {
      AsioStreamSlot& slot = AsioSlots[i];
      if (slot.StreamClient == nullptr || slot.State.IsInput != direction) continue;
      StreamEngineInterface* stream = QueryAsioEngine(i);
      ULONG urbLength = 0;
      const NTSTATUS status =
          stream != nullptr ? stream->StartStream(slot.StreamClient->Registration, startFrame, &urbLength, nullptr)
                            : STATUS_UNSUCCESSFUL;
      if (stream != nullptr) stream->Release();
      if (!NT_SUCCESS(status)) {
        TraceError(TRACE_USBDEV, "CUSBDev::StartAsioStreams start of engine %u: 0x%08X", i, status);
        // A start failure unprepares every slot, started or not.
        UnprepareAsioStreams(AsioSlotCount);
        return status;
      }
    }
  }
  // Marks a running session, so SuspendAsio knows to stop it when power leaves D0.
  AsioRunning = 1;
  SendAsioVendorRequest(1);
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::StopAsioStreams() {
  // The result is the last unprepare's status, or STATUS_INVALID_PARAMETER when no stream was
  // registered.
  NTSTATUS status = STATUS_INVALID_PARAMETER;
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    if (slot.StreamClient == nullptr) continue;
    StreamEngineInterface* stream = QueryAsioEngine(i);
    if (stream == nullptr) continue;
    stream->PauseStream(slot.StreamClient->Registration, nullptr);
    status = stream->UnprepareStream(slot.StreamClient->Registration);
    stream->Release();
  }
  AsioRunning = 0;
  SendAsioVendorRequest(0);
  return status;
}

// What a stop in D0 does for a started owner: its event released, the streams stopped (unless
// a power-down already did), the render data silenced.
void CUSBDev::StopOwnerStreams(CAsioClient* owner) {
  // Taking the event first means no callback can signal it afterwards.
  PKEVENT event = TakeAsioBufferSwitchEvent();
  if (event != nullptr) {
    KeClearEvent(event);
    ObDereferenceObject(event);
  }
  // A suspend already stopped the streams; clearing its flag keeps ResumeAsio from restarting
  // them.
  if (AsioResumePending != 0) {
    AsioResumePending = 0;
  } else {
    StopAsioStreams();
  }
  // DSD rings get the DSD idle pattern, kept for the day a device offers a DSD format the
  // engine can carry (SetMode refuses DSD until then).
  const UCHAR fill = owner->Mode == kAsioModeDsd ? kDsdStopFill : 0;
  // The fill runs under AsioChannelLock, so no render pull copies half-filled data.
  KIRQL irql;
  KeAcquireSpinLock(&AsioChannelLock, &irql);
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    if (AsioSlots[i].Ring != nullptr && AsioSlots[i].State.Active != 0) {
      RtlFillMemory(RingData(AsioSlots[i]), AsioSlots[i].State.Size, fill);
    }
  }
  KeReleaseSpinLock(&AsioChannelLock, irql);
}

// Leaves no stream record, ring, mapping or flag behind; the owner is gone afterwards.
void CUSBDev::DisposeOwnerBuffers(CAsioClient* owner) {
  // A started owner still holds its event; stopping first releases it.
  if (owner->BufferSwitchEvent != nullptr) StopOwnerStreams(owner);
  AsioRunning = 0;
  AsioResumePending = 0;
  // The streams are released before the rings they copy from are freed.
  ReleaseAsioStreams();
  FreeAsioRings();
  owner->BuffersCreated = 0;
  AsioOwner = nullptr;
  AsioOwnerFlag = 0;
}

// ---------------------------------------------------------------------------------------------
// Operations

NTSTATUS CUSBDev::CreateBuffers(PFILE_OBJECT file, PVOID input, ULONG inputLength, PVOID output, ULONG* outputLength) {
  PAGED_CODE();
  if (ResetPortIfNeeded()) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr || input == nullptr || output == nullptr || outputLength == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Bad input changes nothing: the entries must lie inside the input, the output must hold
  // one address per ASIO stream.
  const auto* request = static_cast<const AsioCreateBuffersHeader*>(input);
  // The entry array's size is computed in 64 bits, so a huge EntryCount cannot wrap the check.
  // Example: 3 entries need the header plus 3 * sizeof(AsioBufferEntry) bytes.
  if (inputLength < sizeof(AsioCreateBuffersHeader) ||
      inputLength <
          sizeof(AsioCreateBuffersHeader) + static_cast<ULONGLONG>(sizeof(AsioBufferEntry)) * request->EntryCount) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG streams = AsioStreamCount();
  // Exactly one 8-byte address per ASIO stream: 3 streams need 24 bytes.
  if (*outputLength != static_cast<ULONGLONG>(sizeof(ULONGLONG)) * streams) return STATUS_INVALID_PARAMETER;
  // One owner at a time, and an owner must dispose its buffers before creating them again.
  if ((AsioOwner != nullptr && AsioOwner != client) || client->BuffersCreated != 0) return STATUS_INVALID_PARAMETER;
  AsioOwner = client;
  AsioOwnerFlag = 1;
  if (!AsioModeAgreesWithRate(client->Mode, static_cast<ULONG>(client->SampleRate))) return STATUS_INVALID_PARAMETER;

  NTSTATUS status = AllocateAsioRings(client);
  if (NT_SUCCESS(status)) {
    // Kept for RegisterAsioStreams, which derives the URB geometry from it.
    AsioBufferLength = request->BufferLength;
    // For 64-bit callers input and output share the system buffer: the entries are read first.
    ActivateAsioRings(reinterpret_cast<const AsioBufferEntry*>(request + 1), request->EntryCount);
    // The signal ring is chosen among the rings just activated.
    ChooseAsioSignalRing();
    status = RegisterAsioStreams(client);
  }
  if (!NT_SUCCESS(status)) {
    TraceError(TRACE_USBDEV, "CUSBDev::CreateBuffers failed 0x%08X", status);
    AsioOwnerFlag = 0;
    // Rings, mappings and partly built slots are freed.
    FreeAsioRings();
    return status;
  }
  auto* addresses = static_cast<ULONGLONG*>(output);
  ULONG written = 0;
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    // Headers are republished because activation and signal choice changed State after
    // AllocateAsioRings published it.
    PublishAsioHeader(AsioSlots[i]);
    // Addresses are packed in slot order, skipping slots without a ring; the length reports how
    // many were written.
    if (AsioSlots[i].Ring != nullptr) addresses[written++] = AsioSlots[i].UserAddress;
  }
  *outputLength = written * sizeof(ULONGLONG);
  client->BuffersCreated = 1;
  return STATUS_SUCCESS;
}

NTSTATUS CUSBDev::DisposeBuffers(PFILE_OBJECT file) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  // Only the owner may dispose; other clients are refused.
  if (client == nullptr || client != AsioOwner) return STATUS_INVALID_PARAMETER;
  DisposeOwnerBuffers(client);
  return STATUS_SUCCESS;
}

// The rings are set for the start before the first transfer pulls from them.
NTSTATUS CUSBDev::Start(PFILE_OBJECT file, PHANDLE bufferSwitchEvent) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  // Start needs created buffers and no running session, which holding an event would show.
  if (client == nullptr || client != AsioOwner || client->BuffersCreated == 0 || client->BufferSwitchEvent != nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PVOID object = nullptr;
  NTSTATUS status =
      ObReferenceObjectByHandle(*bufferSwitchEvent, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &object, nullptr);
  if (!NT_SUCCESS(status)) return status;
  // The rings are reset and the event stored before any stream starts.
  ResetAsioRings(static_cast<PKEVENT>(object));
  status = StartAsioStreams();
  if (!NT_SUCCESS(status)) {
    // On failure the event is taken back and its reference dropped, so the owner can call Start
    // again.
    PKEVENT event = TakeAsioBufferSwitchEvent();
    if (event != nullptr) ObDereferenceObject(event);
  }
  return status;
}

NTSTATUS CUSBDev::Stop(PFILE_OBJECT file, PIRP irp) {
  PAGED_CODE();
  KernelMutexGuard guard(AsioLock);
  CAsioClient* client = FindAsioClient(file);
  if (client == nullptr) return STATUS_INVALID_PARAMETER;
  // Outside D0 the request is held pending, from any client, until it is taken, completed or
  // cancelled.
  if (PowerState != PowerDeviceD0) return HoldStopRequest(irp);
  if (client != AsioOwner || client->BufferSwitchEvent == nullptr) return STATUS_INVALID_PARAMETER;
  StopOwnerStreams(client);
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Notifications

void CUSBDev::AsioStreamCallback(PVOID context, PVOID message, PVOID) {
  // The context is the device pointer passed to AcquireStream.
  static_cast<CUSBDev*>(context)->DispatchAsioNotify(static_cast<const StreamNotifyMessage*>(message));
}

void CUSBDev::DispatchAsioNotify(const StreamNotifyMessage* message) {
  if (message == nullptr || message->Client == nullptr) return;
  KIRQL irql;
  KeAcquireSpinLock(&AsioChannelLock, &irql);
  for (ULONG i = 0; i < AsioSlotCount; ++i) {
    AsioStreamSlot& slot = AsioSlots[i];
    // Notifications for unstarted clients are dropped; at most one slot handles a message.
    if (slot.StreamClient != message->Client || slot.StreamClient->Started == 0) continue;
    switch (message->Type) {
      case kStreamNotifyBytesDone:
        CountAsioBufferSwitch(slot);
        break;
      case kStreamNotifyRenderPull:
        CopyAsioRingToUrb(slot, static_cast<PUCHAR>(message->Payload.Data.Buffer), message->Payload.Data.Bytes);
        break;
      case kStreamNotifyCapturePush:
        CopyUrbToAsioRing(slot, static_cast<const UCHAR*>(message->Payload.Data.Buffer), message->Payload.Data.Bytes);
        break;
      default:
        break;
    }
    break;
  }
  KeReleaseSpinLock(&AsioChannelLock, irql);
}

// Both copies use the kernel's own size and position: a request as long as the ring is refused.
void CUSBDev::CopyAsioRingToUrb(AsioStreamSlot& slot, PUCHAR buffer, ULONG length) {
  const ULONG size = slot.State.Size;
  // Example: size 1000, position 900, length 200 copies 100 bytes from the end and 100 from the
  // start, leaving position 100.
  if (buffer == nullptr || length >= size) return;
  const ULONG position = slot.State.Position;
  const ULONG first = length < size - position ? length : size - position;
  RtlCopyMemory(buffer, RingData(slot) + position, first);
  RtlCopyMemory(buffer + first, RingData(slot), length - first);
  // The 64-bit sum keeps position + length from wrapping.
  slot.State.Position = static_cast<ULONG>((static_cast<ULONGLONG>(position) + length) % size);
  PublishAsioHeader(slot);
}

void CUSBDev::CopyUrbToAsioRing(AsioStreamSlot& slot, const UCHAR* buffer, ULONG length) {
  const ULONG size = slot.State.Size;
  // Same split as CopyAsioRingToUrb, in the other direction.
  if (buffer == nullptr || length >= size) return;
  const ULONG position = slot.State.Position;
  const ULONG first = length < size - position ? length : size - position;
  RtlCopyMemory(RingData(slot) + position, buffer, first);
  RtlCopyMemory(RingData(slot), buffer + first, length - first);
  slot.State.Position = static_cast<ULONG>((static_cast<ULONGLONG>(position) + length) % size);
  PublishAsioHeader(slot);
}

void CUSBDev::CountAsioBufferSwitch(AsioStreamSlot& slot) {
  // Every started ring counts its completed transfers; only the signal ring wakes the owner.
  ++slot.State.Switches;
  PublishAsioHeader(slot);
  if (slot.State.Signal != 0 && AsioOwner != nullptr && AsioOwner->BufferSwitchEvent != nullptr) {
    KeSetEvent(AsioOwner->BufferSwitchEvent, kSwitchIncrement, FALSE);
  }
}

// ---------------------------------------------------------------------------------------------
// Power and the held stop request

// Leaving D0 while running: the streams stop, the owner's event stays referenced for the return.
void CUSBDev::SuspendAsio() {
  // Nothing to do unless StartAsioStreams succeeded.
  if (AsioRunning == 0) return;
  StopAsioStreams();
  KIRQL irql;
  KeAcquireSpinLock(&AsioChannelLock, &irql);
  // The event is cleared but kept referenced, since ResumeAsio reuses it.
  if (AsioOwner != nullptr && AsioOwner->BufferSwitchEvent != nullptr) KeClearEvent(AsioOwner->BufferSwitchEvent);
  KeReleaseSpinLock(&AsioChannelLock, irql);
  // Tells StopOwnerStreams the streams are already stopped and tells ResumeAsio to restart them.
  AsioResumePending = 1;
}

// Back in D0: an owner that still has its buffers and event streams again, whatever stop is
// held. The held stop is served afterwards for its own sender: the owner's stops the restarted
// session, another client's fails, and one cancelled meanwhile leaves the owner running.
void CUSBDev::ResumeAsio() {
  if (AsioResumePending == 0) return;
  AsioResumePending = 0;
  // Restarts only when the owner still has its buffers and its event.
  if (AsioOwner == nullptr || AsioOwner->BuffersCreated == 0 || AsioOwner->BufferSwitchEvent == nullptr) return;
  ResetAsioRings(AsioOwner->BufferSwitchEvent);
  const NTSTATUS status = StartAsioStreams();
  // A failed restart is only traced; the pending flag is already clear.
  if (!NT_SUCCESS(status)) TraceError(TRACE_USBDEV, "CUSBDev::ResumeAsio ASIO restart failed 0x%08X", status);
}

NTSTATUS CUSBDev::HoldStopRequest(PIRP irp) {
  KIRQL irql;
  KeAcquireSpinLock(&HeldStopLock, &irql);
  // Only one stop request can be held; another is refused at once.
  if (HeldStopIrp != nullptr) {
    KeReleaseSpinLock(&HeldStopLock, irql);
    return STATUS_INVALID_PARAMETER;
  }
  // Marked pending before the cancel routine is set, since either path may complete it.
  IoMarkIrpPending(irp);
  irp->Tail.Overlay.DriverContext[0] = this;
  IoSetCancelRoutine(irp, CancelHeldStop);
  // When cancellation came first and clearing the routine wins, this code completes the IRP. When
  // IoSetCancelRoutine returns null, CancelHeldStop is already running; it waits for HeldStopLock,
  // then clears the stored pointer and completes the IRP.
  if (irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr) {
    // Cancelled before the routine was set: it is ours to complete.
    KeReleaseSpinLock(&HeldStopLock, irql);
    irp->IoStatus.Information = 0;
    PcCompleteIrp(DeviceObject, irp, STATUS_CANCELLED);
    // STATUS_PENDING matches the pending mark, even though the IRP is already complete.
    return STATUS_PENDING;
  }
  HeldStopIrp = irp;
  KeReleaseSpinLock(&HeldStopLock, irql);
  return STATUS_PENDING;
}

// Null when nothing is held, it came from another file, or its cancel routine owns it already.
PIRP CUSBDev::TakeHeldStopRequest(PFILE_OBJECT file) {
  KIRQL irql;
  KeAcquireSpinLock(&HeldStopLock, &irql);
  PIRP irp = HeldStopIrp;
  // A null file takes the request whatever its sender.
  if (irp != nullptr && file != nullptr && IoGetCurrentIrpStackLocation(irp)->FileObject != file) irp = nullptr;
  // A null old routine means CancelHeldStop owns the IRP, so it is left to that routine.
  if (irp != nullptr && IoSetCancelRoutine(irp, nullptr) == nullptr) irp = nullptr;
  if (irp != nullptr) HeldStopIrp = nullptr;
  KeReleaseSpinLock(&HeldStopLock, irql);
  return irp;
}

// Completes whatever TakeHeldStopRequest hands over with the given status; nothing happens when
// nothing is held or its cancel routine owns it.
void CUSBDev::CompleteHeldStopRequest(NTSTATUS status) {
  PIRP irp = TakeHeldStopRequest();
  if (irp == nullptr) return;
  irp->IoStatus.Information = 0;
  PcCompleteIrp(DeviceObject, irp, status);
}

void CUSBDev::CancelHeldStop(PDEVICE_OBJECT, PIRP irp) {
  // The I/O manager calls this holding the cancel spin lock, which must be released first.
  IoReleaseCancelSpinLock(irp->CancelIrql);
  auto* self = static_cast<CUSBDev*>(irp->Tail.Overlay.DriverContext[0]);
  KIRQL irql;
  KeAcquireSpinLock(&self->HeldStopLock, &irql);
  // The slot is cleared only if it still holds this IRP.
  if (self->HeldStopIrp == irp) self->HeldStopIrp = nullptr;
  KeReleaseSpinLock(&self->HeldStopLock, irql);
  irp->IoStatus.Information = 0;
  PcCompleteIrp(self->DeviceObject, irp, STATUS_CANCELLED);
}
