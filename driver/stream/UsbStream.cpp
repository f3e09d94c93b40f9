// CUSBStream: clients, arbitration by client type, formats of the alternate settings.
#include "stream/UsbStream.h"

#include <ntstrsafe.h>

#include "common/CoreTrace.h"

namespace {

// Init sets the control thread to this priority and then at once to kRunPriority.
constexpr KPRIORITY kStartPriority = 31;
constexpr KPRIORITY kRunPriority = 24;
// A transfer that changes hands starts this many frames after the one the open returned.
constexpr ULONG kClientSwitchLeadFrames = 5;

// Where a caller's processing object goes: capture type 1 and render type 2 in list A.
bool ProcessListFor(ULONG direction, ULONG clientType, BOOLEAN* listB) {
  // Only client types 1 and 2 have a list; for any other type nothing is added or removed. Render
  // swaps the lists: capture type 1 gives true != true, list A; render type 1 gives true != false,
  // list B; render type 2 gives false != false, list A.
  if (clientType != 1 && clientType != 2) return false;
  const bool typeOneInA = direction == kEngineDirectionCapture;
  *listB = (clientType == 1) != typeOneInA;
  return true;
}

}  // namespace

// The idle event starts signaled and the stop and thread-done events unsignaled; the error event
// is auto-reset, so each set releases one waiter.
CUSBStream::CUSBStream(PUNKNOWN outer, ULONG interfaceNumber) : CStreamEngine(outer, interfaceNumber) {
  InitializeListHead(&m_AltFormats);
  KeInitializeEvent(&m_IdleEvent, NotificationEvent, TRUE);
  KeInitializeEvent(&m_StopEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_ThreadDoneEvent, NotificationEvent, FALSE);
  KeInitializeEvent(&m_ErrorEvent, SynchronizationEvent, FALSE);
  KeInitializeSpinLock(&m_StreamLock);
  KeInitializeSpinLock(&m_SlotLock);
}

// Runs at PASSIVE_LEVEL because it may wait for the control thread to end; the thread and the
// callback object are each released only when present, so a partial Init is undone too.
CUSBStream::~CUSBStream() {
  PAGED_CODE();
  FreeAltFormats();
  // Only a thread that was created is waited for; it signals ThreadDoneEvent as it ends.
  if (m_ControlThread != nullptr) {
    KeSetEvent(&m_StopEvent, 0, FALSE);
    KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(m_ControlThread);
    m_ControlThread = nullptr;
  }
  FreeTaggedPool(m_InterfaceInfo);
  m_InterfaceInfo = nullptr;
  if (m_StreamCallbackObject != nullptr) {
    ObDereferenceObject(m_StreamCallbackObject);
    m_StreamCallbackObject = nullptr;
  }
  FreeEffectProcessor();
}

// IUnknown and the base engine interface answer with the same base pointer; any other IID leaves
// *out null and returns STATUS_INVALID_PARAMETER. A returned pointer carries a reference the
// caller must release.
NTSTATUS CUSBStream::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  if (out == nullptr) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  IUnknown* answer = nullptr;
  if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_StreamEngineBaseInterface)) {
    answer = static_cast<StreamEngineBaseInterface*>(this);
  } else if (IsEqualGUID(iid, IID_StreamEngineInterface)) {
    answer = static_cast<StreamEngineInterface*>(this);
  } else if (IsEqualGUID(iid, IID_DrmContentInterface)) {
    answer = static_cast<DrmContentInterface*>(this);
  }
  if (answer == nullptr) return STATUS_INVALID_PARAMETER;
  *out = answer;
  answer->AddRef();
  return STATUS_SUCCESS;
}

void CUSBStream::FreeAltFormats() {
  // Empties the alternate-setting list, freeing each record; the base engine's format list is not
  // touched here.
  while (!IsListEmpty(&m_AltFormats)) {
    PLIST_ENTRY entry = RemoveHeadList(&m_AltFormats);
    FreeTaggedPool(CONTAINING_RECORD(entry, AltFormatRecord, Links));
  }
}

void CUSBStream::ControlThreadMain(PVOID context) {
  // Called without the vtable: a failed start may already be destroying the stream, which
  // rewrites the object's vtable pointer while this thread starts.
  static_cast<CUSBStream*>(context)->CUSBStream::CyclicControlLoop();
  // The thread ends here once the loop returns; PsTerminateSystemThread does not return.
  PsTerminateSystemThread(STATUS_SUCCESS);
}

// Order matters: the base engine first, then the per-stream callback object, then the control
// thread that gets this stream as its context. Any failure releases the callback object and
// returns before m_Hal is set, so QueryUsbDevice keeps answering null.
NTSTATUS CUSBStream::Init(ULONG direction, AudioHalInterface* hal, ULONG defaultUrbLength) {
  PAGED_CODE();
  NTSTATUS status = CStreamEngine::Init(direction, defaultUrbLength);
  if (!NT_SUCCESS(status)) return status;

  // The name carries this object's address, so each stream gets its own callback object.
  status = CreateOwnerCallback(u"\\Callback\\CyclicControlAddr%p", this, &m_StreamCallbackObject);
  if (NT_SUCCESS(status)) {
    HANDLE thread = nullptr;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr, ControlThreadMain, this);
    if (NT_SUCCESS(status)) {
      PVOID object = nullptr;
      status = ObReferenceObjectByHandle(thread, THREAD_ALL_ACCESS, nullptr, KernelMode, &object, nullptr);
      if (NT_SUCCESS(status)) {
        m_ControlThread = static_cast<PKTHREAD>(object);
        // The thread is kept only once referenced; the destructor stops and waits for it only when
        // this pointer is set.
        KeSetPriorityThread(m_ControlThread, kStartPriority);
        KeSetPriorityThread(m_ControlThread, kRunPriority);
      } else {
        // A running thread that cannot be referenced is still stopped and waited for here.
        KeSetEvent(&m_StopEvent, 0, FALSE);
        KeWaitForSingleObject(&m_ThreadDoneEvent, Executive, KernelMode, FALSE, nullptr);
      }
      // The handle is closed on both paths; the thread is tracked only through the referenced
      // object.
      ZwClose(thread);
    }
  }
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::Init: interface %u status 0x%08X", m_EngineId, status);
    if (m_StreamCallbackObject != nullptr) {
      ObDereferenceObject(m_StreamCallbackObject);
      m_StreamCallbackObject = nullptr;
    }
    return status;
  }
  m_Hal = hal;
  m_Disconnected = 0;
  // A stream without its limiter still streams.
  CreateEffectProcessor();
  return STATUS_SUCCESS;
}

// ---- formats ----

NTSTATUS CUSBStream::InsertWaveFormat(const WAVEFORMATEXTENSIBLE* format, UCHAR alternateSetting) {
  PAGED_CODE();
  NTSTATUS status = InsertFormat(format);
  if (!NT_SUCCESS(status)) return status;
  // A record pairs a copy of the format with its alternate setting; FindAlternateSetting and
  // RemoveWaveFormats walk these records.
  auto* record = static_cast<AltFormatRecord*>(AllocateZeroedPool(sizeof(AltFormatRecord), PagedPool, kTagUsbs));
  if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  record->AlternateSetting = alternateSetting;
  record->Format = *format;
  InsertTailList(&m_AltFormats, &record->Links);
  return STATUS_SUCCESS;
}

// Extensible requests must match a record byte for byte over the header plus cbSize extra bytes;
// others match on channels, rate and bits and on the record's EffectiveFormatTag. The first match
// in insertion order wins. E.g. a plain PCM request for 48000 Hz, 2 channels, 16 bits matches an
// extensible record with those values whose EffectiveFormatTag is PCM.
NTSTATUS CUSBStream::FindAlternateSetting(const WAVEFORMATEXTENSIBLE* format, ULONG* alternateSetting) {
  if (format == nullptr || alternateSetting == nullptr) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_EngineMutex);
  const bool extensible = format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE;
  // Bounds compareBytes to at most kFormatHeaderBytes + kMaxFormatExtraBytes.
  if (extensible && format->Format.cbSize > kMaxFormatExtraBytes) return STATUS_INVALID_PARAMETER;
  const ULONG compareBytes = kFormatHeaderBytes + (extensible ? format->Format.cbSize : 0);
  for (PLIST_ENTRY entry = m_AltFormats.Flink; entry != &m_AltFormats; entry = entry->Flink) {
    const AltFormatRecord* record = CONTAINING_RECORD(entry, AltFormatRecord, Links);
    const WAVEFORMATEX& r = record->Format.Format;
    const bool match = extensible ? RtlEqualMemory(&record->Format, format, compareBytes)
                                  : r.nChannels == format->Format.nChannels &&
                                        r.nSamplesPerSec == format->Format.nSamplesPerSec &&
                                        r.wBitsPerSample == format->Format.wBitsPerSample &&
                                        EffectiveFormatTag(record->Format) == format->Format.wFormatTag;
    if (match) {
      *alternateSetting = record->AlternateSetting;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

void CUSBStream::RemoveWaveFormats(bool (*matches)(const WAVEFORMATEXTENSIBLE& format)) {
  PAGED_CODE();
  RemoveFormats(matches);
  for (PLIST_ENTRY entry = m_AltFormats.Flink; entry != &m_AltFormats;) {
    AltFormatRecord* record = CONTAINING_RECORD(entry, AltFormatRecord, Links);
    // The next link is taken before the record may be freed.
    entry = entry->Flink;
    if (matches(record->Format)) {
      RemoveEntryList(&record->Links);
      FreeTaggedPool(record);
    }
  }
}

void CUSBStream::AdoptSettings(StreamSettingList* settings) {
  PAGED_CODE();
  // The stream takes over the list's contents; FindSetting and EndpointMask read them afterwards.
  m_Settings.TakeFrom(settings);
}

const StreamSettingRecord* CUSBStream::FindSetting(ULONG alternateSetting) const {
  return m_Settings.Find(alternateSetting);
}

// Falls back to 1 packet per frame when the USB device cannot be queried, the setting is unknown
// or it has no data endpoint.
ULONG CUSBStream::GetPacketsPerFrame(ULONG alternateSetting) {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return 1;
  const BOOLEAN highSpeed = usb->IsHighSpeed();
  usb->Release();
  const StreamSettingRecord* setting = FindSetting(alternateSetting);
  if (setting == nullptr || !setting->HasDataEndpoint) return 1;
  return StreamSettingPacketsPerFrame(*setting, highSpeed);
}

ULONG CUSBStream::EndpointMask() const { return m_Settings.EndpointMask(); }

ULONG CUSBStream::GetCurrentFrame() {
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return 0;
  ULONG frame = 0;
  // 0 both when no device is available and when the frame query fails.
  if (!NT_SUCCESS(usb->GetCurrentFrameNumber(&frame))) frame = 0;
  usb->Release();
  return frame;
}

// The returned interface is referenced; every caller here releases it when done.
UsbDeviceInterface* CUSBStream::QueryUsbDevice() {
  if (m_Hal == nullptr) return nullptr;
  PVOID out = nullptr;
  if (!NT_SUCCESS(m_Hal->QueryInterface(IID_UsbDeviceInterface, &out))) return nullptr;
  return static_cast<UsbDeviceInterface*>(out);
}

NTSTATUS CUSBStream::SetContentId(ULONG contentId) {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) return STATUS_UNSUCCESSFUL;
  DRMFORWARD forward = {};
  forward.Flags = 0;
  forward.DeviceObject = usb->GetLowerDevice();
  PVOID pipe = nullptr;
  // Without interface info, or with the pipe index out of range, a null pipe is forwarded.
  if (m_InterfaceInfo != nullptr && m_DataPipeIndex < m_InterfaceInfo->NumberOfPipes) {
    pipe = m_InterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle;
  }
  // The pipe handle is passed as both the file object and the context of the forward.
  forward.FileObject = static_cast<PFILE_OBJECT>(pipe);
  forward.Context = pipe;
  usb->Release();
  return PcForwardContentToDeviceObject(contentId, nullptr, &forward);
}

// ---- clients ----

void CUSBStream::SendStreamMessage(StreamNotifyMessage* message) {
  // Messages are dropped while no callback object exists.
  if (m_StreamCallbackObject != nullptr) ExNotifyCallback(m_StreamCallbackObject, message, nullptr);
}

void CUSBStream::SendTransferParameters(StreamClientRecord* client, BOOLEAN restart) {
  if (client == nullptr) return;
  StreamNotifyMessage message = {};
  message.Client = client;
  message.Type = kStreamNotifyTransferParameters;
  // The restart flag shares the field with the URB length: kTransferRestartBit is ORed into the
  // milliseconds.
  message.Payload.TransferParameters.UrbLengthMs = m_UrbLengthMs | (restart ? kTransferRestartBit : 0);
  message.Payload.TransferParameters.UrbCount = m_UrbCount;
  SendStreamMessage(&message);
}

// A new client record is validated, registered for stream messages and put in the registered list;
// it is not yet prepared. clientType is stored as given.
NTSTATUS CUSBStream::AcquireStream(ULONG clientType, const WAVEFORMATEXTENSIBLE* format, ULONG urbLengthMs,
                                   ULONG urbCount, PCALLBACK_FUNCTION callback, PVOID context,
                                   StreamClientRecord** record) {
  PAGED_CODE();
  if (record == nullptr || callback == nullptr) return STATUS_INVALID_PARAMETER;
  *record = nullptr;
  // The slot table has 50 entries, and a URB of 0 ms would carry nothing.
  if (urbCount == 0 || urbCount > kUrbSlots || urbLengthMs == 0) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_EngineMutex);
  WAVEFORMATEXTENSIBLE validated;
  NTSTATUS status = CopyClientFormat(format, &validated);
  if (NT_SUCCESS(status)) status = ValidateFormat(&validated);
  if (!NT_SUCCESS(status)) return status;
  // Clients are accepted only once Init created the callback object their callback is registered
  // on.
  if (m_StreamCallbackObject == nullptr) return STATUS_UNSUCCESSFUL;

  auto* client =
      static_cast<StreamClientRecord*>(AllocateZeroedPool(sizeof(StreamClientRecord), NonPagedPoolNx, kTagUsbs));
  if (client == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  client->ClientType = clientType;
  client->UrbLengthMs = urbLengthMs;
  client->UrbCount = urbCount;
  client->Format = validated;
  client->Direction = m_Direction;
  client->Registration = ExRegisterCallback(m_StreamCallbackObject, callback, context);
  // On each failure the steps done so far are undone, so no record is left allocated or
  // registered.
  if (client->Registration == nullptr) {
    FreeTaggedPool(client);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  status = AddRegisteredStream(client);
  if (!NT_SUCCESS(status)) {
    ExUnregisterCallback(client->Registration);
    FreeTaggedPool(client);
    return status;
  }
  *record = client;
  return STATUS_SUCCESS;
}

// Only records in the registered list are found; a prepared record left that list in PrepareStream
// and must be unprepared first.
NTSTATUS CUSBStream::ReleaseStream(PVOID id) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  StreamClientRecord* record = RemoveRegisteredStream(id);
  if (record == nullptr) return STATUS_UNSUCCESSFUL;
  ExUnregisterCallback(record->Registration);
  FreeTaggedPool(record);
  return STATUS_SUCCESS;
}

// Reopens the stream for client and, with restart, starts its transfer kClientSwitchLeadFrames
// after the open's frame. Any failure, a null client included, leaves no acquired and no running
// client.
void CUSBStream::RestorePreviousClient(StreamClientRecord* client, bool restart) {
  ULONG frame = 0;
  NTSTATUS status = client != nullptr ? OpenStream(client, &frame) : STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    m_AcquiredClient = client;
    m_CurrentFormat = client->Format;
    if (restart) {
      SendTransferParameters(client, TRUE);
      status = StartTransfer(frame + kClientSwitchLeadFrames, 1);
      if (!NT_SUCCESS(status)) CloseStream();
    }
  }
  if (NT_SUCCESS(status)) return;
  CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::RestorePreviousClient: interface %u status 0x%08X", m_EngineId, status);
  m_AcquiredClient = nullptr;
  m_RunningClient = nullptr;
}

// The record joins the acquired list, whose head owns the stream's format. When the head changes,
// the old client's transfer stops and the stream is reopened for the new head; *currentFrame is
// then the open's frame, and 0 when nothing was reopened. On success the record leaves the
// registered list.
NTSTATUS CUSBStream::PrepareStream(PVOID id, ULONG* urbLengthMs, ULONG* currentFrame) {
  PAGED_CODE();
  if (urbLengthMs == nullptr || currentFrame == nullptr) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_EngineMutex);
  StreamClientRecord* record = FindRegisteredStream(id);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertAcquiredStream(record);
  if (!NT_SUCCESS(status)) return status;

  ULONG frame = 0;
  StreamClientRecord* head = GetHeadOfAcquiredStream();
  if (head != m_AcquiredClient) {
    StreamClientRecord* previous = m_AcquiredClient;
    const bool wasRunning = m_State == kStreamRunning;
    if (previous != nullptr) {
      if (wasRunning) StopTransfer();
      CloseStream();
    }
    status = OpenStream(head, &frame);
    if (!NT_SUCCESS(status)) {
      // The new head leaves the acquired list and the previous client gets the stream back, with
      // the running client's transfer restarted if one was running.
      RemoveAcquiredStream(head->Registration);
      if (previous != nullptr) RestorePreviousClient(wasRunning ? m_RunningClient : previous, wasRunning);
      return status;
    }
    m_AcquiredClient = head;
    m_CurrentFormat = head->Format;
  }
  *urbLengthMs = m_AcquiredClient->UrbLengthMs;
  *currentFrame = frame;
  RemoveRegisteredStream(id);
  return STATUS_SUCCESS;
}

// Reverses PrepareStream: a running record is paused, leaves the acquired list and returns to the
// registered list. If another head now leads while the stream is only open, the stream is reopened
// for it; with no head left an open stream is closed.
NTSTATUS CUSBStream::UnprepareStream(PVOID id) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  StreamClientRecord* record = FindAcquiredStream(id);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  // A record that is still running is paused first, so no list keeps a released record.
  if (FindRunningStream(id) != nullptr) PauseStream(id, nullptr);
  RemoveAcquiredStream(id);

  StreamClientRecord* head = GetHeadOfAcquiredStream();
  if (head == nullptr) {
    if (m_State == kStreamOpen) CloseStream();
  } else if (head != m_AcquiredClient && m_State == kStreamOpen) {
    const NTSTATUS status = ReopenForHead(head);
    if (!NT_SUCCESS(status)) {
      // After a failed reopen the record still returns to the registered list, so ReleaseStream
      // can find it.
      AddRegisteredStream(record);
      return status;
    }
  }
  m_AcquiredClient = head;
  NTSTATUS status = AddRegisteredStream(record);
  // If the registered list refuses it, the record is unregistered and freed here, so its id is no
  // longer valid.
  if (!NT_SUCCESS(status)) {
    ExUnregisterCallback(record->Registration);
    FreeTaggedPool(record);
  }
  return status;
}

// The stream is opened for the new head; a head that was started before (a WaveRT client that
// an ASIO prepare took the stream from) has its transfer running again at once.
NTSTATUS CUSBStream::ReopenForHead(StreamClientRecord* head) {
  // The stream is closed first, as it is open for the previous head's format.
  CloseStream();
  m_AcquiredClient = head;
  ULONG frame = 0;
  NTSTATUS status = OpenStream(head, &frame);
  if (NT_SUCCESS(status)) {
    m_CurrentFormat = head->Format;
    // A head that is not in the running list only needs the stream open.
    if (FindRunningStream(head->Registration) == nullptr) return STATUS_SUCCESS;
    m_RunningClient = head;
    SendTransferParameters(head, TRUE);
    status = StartTransfer(frame + kClientSwitchLeadFrames, 1);
    if (NT_SUCCESS(status)) return STATUS_SUCCESS;
  }
  // Any failure leaves the stream closed with no acquired or running client.
  CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::ReopenForHead: interface %u status 0x%08X", m_EngineId, status);
  CloseStream();
  m_AcquiredClient = nullptr;
  m_RunningClient = nullptr;
  return status;
}

// The running client's transfer stops and the stream is opened for head; the start frame is
// moved past the reopen when that took longer than the caller's lead.
NTSTATUS CUSBStream::ReopenForStart(StreamClientRecord* head, ULONG* startFrame) {
  StreamClientRecord* previous = m_AcquiredClient;
  if (m_State == kStreamRunning) StopTransfer();
  CloseStream();
  ULONG frame = 0;
  const NTSTATUS status = OpenStream(head, &frame);
  if (NT_SUCCESS(status)) {
    m_AcquiredClient = head;
    m_CurrentFormat = head->Format;
    const ULONG earliest = frame + kClientSwitchLeadFrames;
    // Compared as a signed difference so it holds across the frame counter's wrap. E.g. startFrame
    // 100 and an open at frame 97: earliest is 102, 102 - 100 = 2 > 0, so the start moves to 102;
    // startFrame 0xFFFFFFFE with earliest 3 gives 5, also later.
    if (static_cast<LONG>(earliest - *startFrame) > 0) *startFrame = earliest;
    return STATUS_SUCCESS;
  }
  CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::ReopenForStart: interface %u status 0x%08X", m_EngineId, status);
  // Head leaves the running list; the previous running client, or else the previous acquired
  // client without a restart, gets the stream back.
  RemoveRunningStream(head->Registration);
  RestorePreviousClient(m_RunningClient != nullptr ? m_RunningClient : previous, m_RunningClient != nullptr);
  return status;
}

NTSTATUS CUSBStream::SwitchRunningClient(StreamClientRecord* head, StreamClientRecord* record, ULONG startFrame) {
  StreamClientRecord* previous = m_RunningClient;
  // The transfer of the client that loses the stream stops before the new one starts.
  if (m_State == kStreamRunning) StopTransfer();
  // Head's restart notice goes out before StartTransfer runs.
  m_RunningClient = head;
  m_CurrentFormat = head->Format;
  SendTransferParameters(head, TRUE);
  record->Started = 1;
  NTSTATUS status = StartTransfer(startFrame, 1);
  if (NT_SUCCESS(status)) return STATUS_SUCCESS;

  CoreTrace(TRACE_LEVEL_ERROR, "CUSBStream::SwitchRunningClient: interface %u start failed 0x%08X", m_EngineId, status);
  // A failed start undoes the switch: the stream closes, head leaves the running list, both
  // records are marked not started and the previous client is restored.
  CloseStream();
  RemoveRunningStream(head->Registration);
  record->Started = 0;
  head->Started = 0;
  m_RunningClient = previous;
  if (previous != nullptr) {
    RestorePreviousClient(previous, true);
  } else {
    // Nothing ran before: the stream goes back to being open for its acquired client.
    RestorePreviousClient(m_AcquiredClient, false);
  }
  return status;
}

// The record joins the running list and the heads of both lists decide: as running head it only
// gets its parameters again; below a higher prepared client it just waits; otherwise the stream is
// reopened if needed and the transfer switched to it. A closed stream is refused.
NTSTATUS CUSBStream::StartStream(PVOID id, ULONG startFrame, ULONG* urbLengthMs, PVOID processingObject) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  StreamClientRecord* record = FindAcquiredStream(id);
  if (m_State == kStreamClosed || record == nullptr) return STATUS_INVALID_PARAMETER;
  NTSTATUS status = InsertRunningStream(record);
  if (!NT_SUCCESS(status)) return status;

  StreamClientRecord* head = GetHeadOfRunningStream();
  if (head == m_RunningClient) {
    SendTransferParameters(head, FALSE);
    record->Started = 1;
  } else if (head != GetHeadOfAcquiredStream()) {
    // A higher client is prepared: this one only waits its turn.
    record->Started = 1;
  } else {
    // Open for another client's format (one that ran while this one was paused): reopened.
    if (head != m_AcquiredClient) status = ReopenForStart(head, &startFrame);
    if (NT_SUCCESS(status)) status = SwitchRunningClient(head, record, startFrame);
    if (!NT_SUCCESS(status)) return status;
  }

  // A processing object is added only for client types 1 and 2, into the list ProcessListFor
  // picks.
  BOOLEAN listB = FALSE;
  if (processingObject != nullptr && ProcessListFor(m_Direction, record->ClientType, &listB)) {
    status = AddProcessObject(listB, static_cast<StreamProcessorInterface*>(processingObject));
    if (!NT_SUCCESS(status)) return status;
  }
  // Reports the running client's URB length, which a waiting record may not share.
  if (urbLengthMs != nullptr)
    *urbLengthMs = m_RunningClient != nullptr ? m_RunningClient->UrbLengthMs : record->UrbLengthMs;
  return STATUS_SUCCESS;
}

// Reverses StartStream: the record leaves the running list and its processing object its list;
// then the new running head decides whether the transfer stops, moves to another client or goes
// on.
NTSTATUS CUSBStream::PauseStream(PVOID id, PVOID processingObject) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  StreamClientRecord* record = RemoveRunningStream(id);
  if (record == nullptr) return STATUS_INVALID_PARAMETER;
  if (processingObject != nullptr) {
    BOOLEAN listB = FALSE;
    // A processing object of a client type without a list is refused.
    if (!ProcessListFor(m_Direction, record->ClientType, &listB)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = RemoveProcessObject(listB, static_cast<StreamProcessorInterface*>(processingObject));
    if (!NT_SUCCESS(status)) return status;
  }

  StreamClientRecord* head = GetHeadOfRunningStream();
  NTSTATUS status = STATUS_SUCCESS;
  // No client runs any more: the transfer stops, and the stream is not closed here.
  if (head == nullptr) {
    StopTransfer();
    record->Started = 0;
  } else if (head != m_RunningClient) {
    // Another client now heads the running list: the stream is reopened for its format and its
    // transfer started kClientSwitchLeadFrames after the open; a failure leaves the stream closed
    // with no clients.
    StopTransfer();
    record->Started = 0;
    CloseStream();
    m_RunningClient = head;
    ULONG frame = 0;
    status = OpenStream(head, &frame);
    if (!NT_SUCCESS(status)) {
      CloseStream();
      m_RunningClient = nullptr;
      m_AcquiredClient = nullptr;
      return status;
    }
    m_AcquiredClient = head;
    m_CurrentFormat = head->Format;
    SendTransferParameters(head, TRUE);
    status = StartTransfer(frame + kClientSwitchLeadFrames, 1);
    if (!NT_SUCCESS(status)) {
      CloseStream();
      m_RunningClient = nullptr;
      m_AcquiredClient = nullptr;
      return status;
    }
  } else {
    // The paused record was not the one streaming, so only its flag changes.
    record->Started = 0;
  }
  m_RunningClient = head;
  return STATUS_SUCCESS;
}
