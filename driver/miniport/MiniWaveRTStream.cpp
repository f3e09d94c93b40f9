/*
 * Implements one WaveRT audio stream that moves samples between a cyclic buffer and a streaming
 * engine, in either the render or the capture direction. Init takes references to the engine and
 * port stream, validates the format and counts the stream on its miniport. One of the allocate
 * methods must map a buffer before the stream can run. SetState(KSSTATE_RUN) then registers
 * OnStreamNotify with the engine, and the engine's callbacks copy transfers and advance the
 * hardware position. The position and packet queries interpolate between completions using the
 * performance counter. All of these paths share their position state under m_PositionLock.
 */
#include "miniport/MiniWaveRTStream.h"

#include "miniport/MiniportHelpers.h"
#include "miniport/MiniportWaveRT.h"

using namespace miniport;

namespace {

// Granularity that AllocateAudioBuffer rounds the requested size up to, before block alignment.
constexpr ULONG kPageSize = 4096;
// Number of transfers passed to AcquireStream for a render stream; capture streams pass
// kCaptureUrbsInFlight instead.
constexpr ULONG kRenderUrbsInFlight = 2;
constexpr ULONG kCaptureUrbsInFlight = 3;
// Added to the frame that PrepareStream returns, so that StartStream schedules the first transfer
// that many frames later.
constexpr ULONG kStartFrameDelay = 5;
// Number of 10-microsecond ticks in one second, used to convert the counter and to turn ticks into
// bytes.
constexpr ULONG64 kTicksPerSecond10us = 100000;
// Clears the top bit of the URB length carried by a transfer-parameters message before it reaches
// OnRateInfo.
constexpr ULONG kUrbLengthMask = 0x7FFFFFFF;

// Holds one reading of the performance counter together with its frequency, so that callers can
// use both the raw count and the 10 microsecond time from the same moment.
struct TimeStamp {
  ULONG64 Counter;  // raw performance counter
  // Counter ticks per second, as reported by KeQueryPerformanceCounter.
  ULONG64 Frequency;
  ULONG64 Now10us;  // the counter in units of 10 microseconds
};

// Splits the division into whole seconds and a remainder so that Counter * 100000 cannot overflow.
// For example, at frequency 10,000,000 and counter 25,000,000 the result is 2 * 100000 + 5,000,000
// * 100000 / 10,000,000 = 250000, which is 2.5 s. A zero frequency leaves Now10us at 0.
TimeStamp ReadClock() {
  LARGE_INTEGER frequency = {};
  const LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
  TimeStamp t = {static_cast<ULONG64>(counter.QuadPart), static_cast<ULONG64>(frequency.QuadPart), 0};
  if (t.Frequency != 0) {
    t.Now10us =
        t.Counter / t.Frequency * kTicksPerSecond10us + t.Counter % t.Frequency * kTicksPerSecond10us / t.Frequency;
  }
  return t;
}

// Rounds value up to the next multiple; for example, 5000 with multiple 4096 gives 8192.
ULONG64 RoundUp(ULONG64 value, ULONG64 multiple) { return (value + multiple - 1) / multiple * multiple; }

// Holds the spin lock for the lifetime of a scope, restoring the saved IRQL on exit; copying is
// deleted so the lock is released exactly once.
class PositionLockGuard {
 public:
  explicit PositionLockGuard(PKSPIN_LOCK lock) : m_Lock(lock) { KeAcquireSpinLock(m_Lock, &m_OldIrql); }
  ~PositionLockGuard() { KeReleaseSpinLock(m_Lock, m_OldIrql); }
  PositionLockGuard(const PositionLockGuard&) = delete;
  PositionLockGuard& operator=(const PositionLockGuard&) = delete;

 private:
  PKSPIN_LOCK m_Lock;
  KIRQL m_OldIrql = PASSIVE_LEVEL;
};

}  // namespace

// Prepares the lock and the empty event list before any other method can touch them.
CMiniWaveRTStream::CMiniWaveRTStream(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  KeInitializeSpinLock(&m_PositionLock);
  InitializeListHead(&m_NotificationEvents);
}

CMiniWaveRTStream::~CMiniWaveRTStream() {
  if (m_Miniport != nullptr) {
    // The flag goes first: once the count drops to zero the miniport may be destroyed.
    m_Miniport->SetStreamExists(false);
    // m_Counted is set only after Init succeeds, so StreamCounterLeave pairs with exactly one
    // StreamCounterEnter.
    if (m_Counted) {
      m_Counted = FALSE;
      m_Miniport->StreamCounterLeave();
    }
    m_Miniport = nullptr;
  }
  // Frees every event entry that was registered and never unregistered.
  while (!IsListEmpty(&m_NotificationEvents)) {
    auto* entry = CONTAINING_RECORD(RemoveHeadList(&m_NotificationEvents), NotificationEntry, Link);
    FreeAndClear(entry);
  }
  ReleaseAndClear(m_Engine);
  ReleaseAndClear(m_PortStream);
}

// Takes its own references on engine and port stream. If format validation fails, both are
// released and the miniport is never recorded, so the destructor then leaves the miniport's
// counters alone. A null miniport or engine fails before any reference is taken.
NTSTATUS CMiniWaveRTStream::Init(CMiniportWaveRT* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                                 PKSDATAFORMAT dataFormat, StreamEngineBaseInterface* engine) {
  PAGED_CODE();
  if (miniport == nullptr || engine == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Engine = engine;
  m_Engine->AddRef();
  m_PortStream = portStream;
  if (m_PortStream != nullptr) {
    m_PortStream->AddRef();
  }
  m_Pin = pin;
  m_Capture = capture;
  // Default transfer length until EnterRun or OnRateInfo sets it.
  m_UrbLengthMs = 10;
  const NTSTATUS status = ValidateStreamFormat(dataFormat, m_Engine, &m_Format);
  if (!NT_SUCCESS(status)) {
    ReleaseAndClear(m_PortStream);
    ReleaseAndClear(m_Engine);
    return status;
  }
  // The miniport is recorded and counted only after every check has passed.
  m_Miniport = miniport;
  m_Miniport->StreamCounterEnter();
  m_Counted = TRUE;
  m_Miniport->SetStreamExists(true);
  return STATUS_SUCCESS;
}

// IUnknown and the base stream interface both yield the notification interface pointer. The input
// or output interface is offered only for the matching direction. An unknown IID leaves *object
// null and returns STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  PAGED_CODE();
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *object = nullptr;
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniportWaveRTStream) ||
      IsEqualGUIDAligned(iid, IID_IMiniportWaveRTStreamNotification)) {
    *object = static_cast<IMiniportWaveRTStreamNotification*>(this);
  } else if (m_Capture && IsEqualGUIDAligned(iid, IID_IMiniportWaveRTInputStream)) {
    *object = static_cast<IMiniportWaveRTInputStream*>(this);
  } else if (!m_Capture && IsEqualGUIDAligned(iid, IID_IMiniportWaveRTOutputStream)) {
    *object = static_cast<IMiniportWaveRTOutputStream*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IDrmAudioStream)) {
    *object = static_cast<IDrmAudioStream*>(this);
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

// Refused while running, because the engine client was acquired with the current format.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::SetFormat(PKSDATAFORMAT dataFormat) {
  PAGED_CODE();
  if (m_State == KSSTATE_RUN) {
    return STATUS_UNSUCCESSFUL;
  }
  WAVEFORMATEXTENSIBLE format = {};
  const NTSTATUS status = ValidateStreamFormat(dataFormat, m_Engine, &format);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Only rate, channels, bit depth and effective tag are compared; when all four match, the stored
  // format is kept as it is.
  const bool same = format.Format.nSamplesPerSec == m_Format.Format.nSamplesPerSec &&
                    format.Format.nChannels == m_Format.Format.nChannels &&
                    format.Format.wBitsPerSample == m_Format.Format.wBitsPerSample &&
                    EffectiveFormatTag(format) == EffectiveFormatTag(m_Format);
  if (!same) {
    // The lock is needed because the engine callbacks read m_Format.
    PositionLockGuard guard(&m_PositionLock);
    m_Format = format;
  }
  return STATUS_SUCCESS;
}

// Queries the engine interface on each call and releases it before returning. Requesting the
// current state succeeds without doing anything. A failed transition leaves m_State unchanged.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::SetState(KSSTATE state) {
  PAGED_CODE();
  MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, "CMiniWaveRTStream::SetState %u from %u", state, m_State);
  StreamEngineInterface* usbStream = nullptr;
  NTSTATUS status = m_Engine->QueryInterface(IID_StreamEngineInterface, reinterpret_cast<PVOID*>(&usbStream));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  if (state != m_State) {
    switch (state) {
      case KSSTATE_STOP:
        // Positions are reset only when leaving ACQUIRE, PAUSE or RUN.
        if (m_State > KSSTATE_STOP) {
          ResetPositions();
        }
        m_State = KSSTATE_STOP;
        break;
      case KSSTATE_ACQUIRE:
        m_State = KSSTATE_ACQUIRE;
        break;
      case KSSTATE_PAUSE:
        // Pausing from STOP or ACQUIRE only records the state; an engine client exists only in
        // RUN.
        status = m_State == KSSTATE_RUN ? LeaveRun(usbStream) : STATUS_SUCCESS;
        if (NT_SUCCESS(status)) {
          m_State = KSSTATE_PAUSE;
        }
        break;
      case KSSTATE_RUN:
        status = EnterRun(usbStream);
        if (NT_SUCCESS(status)) {
          m_State = KSSTATE_RUN;
        }
        break;
      default:
        status = STATUS_INVALID_PARAMETER;
        break;
    }
  }
  usbStream->Release();
  MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, "CMiniWaveRTStream::SetState now %u status 0x%08X", m_State, status);
  return status;
}

// Needs a mapped buffer. It acquires an engine client with OnStreamNotify as the callback and this
// stream as context, then prepares and starts that client. Any failure after the acquire releases
// the client and clears both fields, so the callbacks see no client.
NTSTATUS CMiniWaveRTStream::EnterRun(StreamEngineInterface* usbStream) {
  PAGED_CODE();
  if (m_Buffer == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The engine's default length is used for the request and also kept in m_UrbLengthMs.
  ULONG urbLength = m_Engine->GetDefaultUrbLength();
  m_UrbLengthMs = urbLength;
  StreamClientRecord* record = nullptr;
  NTSTATUS status =
      usbStream->AcquireStream(kClientTypeWaveRT, &m_Format, urbLength,
                               m_Capture ? kCaptureUrbsInFlight : kRenderUrbsInFlight, OnStreamNotify, this, &record);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  {
    // Published under the lock because OnStreamNotify tests m_ClientRecord under the same lock.
    PositionLockGuard guard(&m_PositionLock);
    m_ClientRecord = record;
    m_ClientHandle = record->Registration;
  }
  ULONG frame = 0;
  status = usbStream->PrepareStream(m_ClientHandle, &urbLength, &frame);
  if (NT_SUCCESS(status)) {
    status = usbStream->StartStream(m_ClientHandle, frame + kStartFrameDelay, &urbLength, nullptr);
    if (!NT_SUCCESS(status)) {
      // A prepared client must be unprepared before its release.
      usbStream->UnprepareStream(m_ClientHandle);
    }
  }
  if (!NT_SUCCESS(status)) {
    usbStream->ReleaseStream(m_ClientHandle);
    PositionLockGuard guard(&m_PositionLock);
    m_ClientRecord = nullptr;
    m_ClientHandle = nullptr;
    return status;
  }
  PositionLockGuard guard(&m_PositionLock);
  // Restarts interpolation so that the first position query measures from the start of streaming.
  m_TimeBase = ReadClock().Now10us;
  return STATUS_SUCCESS;
}

// Pauses, unprepares and releases the client in that order. m_ClientRecord is cleared whatever the
// result, so later callbacks are ignored. The handle is kept if the release fails.
NTSTATUS CMiniWaveRTStream::LeaveRun(StreamEngineInterface* usbStream) {
  PAGED_CODE();
  usbStream->PauseStream(m_ClientHandle, nullptr);
  usbStream->UnprepareStream(m_ClientHandle);
  const NTSTATUS status = usbStream->ReleaseStream(m_ClientHandle);
  PositionLockGuard guard(&m_PositionLock);
  m_ClientRecord = nullptr;
  if (NT_SUCCESS(status)) {
    m_ClientHandle = nullptr;
  }
  return status;
}

// Returns every counter, offset and ring slot to its initial value under the lock.
void CMiniWaveRTStream::ResetPositions() {
  PAGED_CODE();
  PositionLockGuard guard(&m_PositionLock);
  m_PacketCount = 0;
  m_TotalBytes = 0;
  m_NotificationAccumulator = 0;
  // With m_PacketCount at 0, GetReadPacket computes packet (ULONG)(0 - 1) = MAXULONG, which equals
  // this value, so it reports STATUS_DEVICE_NOT_READY until the first packet completes.
  m_LastReadPacket = MAXULONG;
  m_LastWrittenPacket = MAXULONG;
  m_EndOfStream = FALSE;
  m_EndOfStreamOffset = 0;
  m_HardwarePosition = 0;
  m_CopyPosition = 0;
  m_BytesInFlight = 0;
  m_ReportedPlayOffset = 0;
  m_ReportedWriteOffset = 0;
  RtlZeroMemory(m_Ring, sizeof(m_Ring));
  m_RingRead = 0;
  m_RingWrite = 0;
}

// Allocates pages below 4 GB through the port stream and maps them cached. If mapping fails, the
// pages are freed and *mdl is set to null. Without a port stream it returns STATUS_UNSUCCESSFUL.
NTSTATUS CMiniWaveRTStream::MapBuffer(ULONG size, PMDL* mdl) {
  PAGED_CODE();
  PHYSICAL_ADDRESS highest = {};
  highest.QuadPart = 0x00000000FFFFFFFFULL;
  *mdl = m_PortStream != nullptr ? m_PortStream->AllocatePagesForMdl(highest, size) : nullptr;
  if (*mdl == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  PVOID buffer = m_PortStream->MapAllocatedPages(*mdl, MmCached);
  if (buffer == nullptr) {
    m_PortStream->FreePagesFromMdl(*mdl);
    *mdl = nullptr;
    return STATUS_UNSUCCESSFUL;
  }
  PositionLockGuard guard(&m_PositionLock);
  m_Buffer = static_cast<PUCHAR>(buffer);
  return STATUS_SUCCESS;
}

// Publishes the buffer pointer, size and notification values together under the lock, so that a
// callback never sees a mix of old and new values.
void CMiniWaveRTStream::SetBuffer(PVOID buffer, ULONG size, ULONG notificationInterval, ULONG notificationCount) {
  PositionLockGuard guard(&m_PositionLock);
  m_Buffer = static_cast<PUCHAR>(buffer);
  m_BufferSize = size;
  m_NotificationInterval = notificationInterval;
  m_NotificationCount = notificationCount;
}

// Rounds the request up to whole pages, then up to whole blocks; for example, 10000 bytes with
// nBlockAlign 10 gives 12288 and then 12290. The notification interval becomes the whole buffer,
// and the notification count keeps its earlier value.
STDMETHODIMP_(NTSTATUS)
CMiniWaveRTStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offsetFromFirstPage,
                                       MEMORY_CACHING_TYPE* cacheType) {
  PAGED_CODE();
  const ULONG blockAlign = m_Format.Format.nBlockAlign;
  const ULONG64 size = blockAlign == 0 ? 0 : RoundUp(RoundUp(requestedSize, kPageSize), blockAlign);
  if (size == 0 || size > MAXULONG || mdl == nullptr || actualSize == nullptr || offsetFromFirstPage == nullptr ||
      cacheType == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  const NTSTATUS status = MapBuffer(static_cast<ULONG>(size), mdl);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  SetBuffer(m_Buffer, static_cast<ULONG>(size), static_cast<ULONG>(size), m_NotificationCount);
  *actualSize = static_cast<ULONG>(size);
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

// Rounds the request down to whole blocks and splits it into notificationCount packets. For
// example, 9600 bytes, nBlockAlign 4 and count 2 give a 9600-byte buffer with a 4800-byte
// interval. A request smaller than one block is rejected because it would round to 0.
STDMETHODIMP_(NTSTATUS)
CMiniWaveRTStream::AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                                  ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                  MEMORY_CACHING_TYPE* cacheType) {
  PAGED_CODE();
  const ULONG blockAlign = m_Format.Format.nBlockAlign;
  MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, "CMiniWaveRTStream::AllocateBufferWithNotification %u bytes, %u packets",
                 requestedSize, notificationCount);
  if (requestedSize == 0 || blockAlign == 0 || requestedSize < blockAlign || notificationCount == 0 || mdl == nullptr ||
      actualSize == nullptr || offsetFromFirstPage == nullptr || cacheType == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  const ULONG size = requestedSize / blockAlign * blockAlign;
  const NTSTATUS status = MapBuffer(size, mdl);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  SetBuffer(m_Buffer, size, size / notificationCount, notificationCount);
  *actualSize = size;
  *offsetFromFirstPage = 0;
  *cacheType = MmCached;
  return STATUS_SUCCESS;
}

// Unmaps the pages, clears m_Buffer under the lock, then frees the pages. Size, interval and count
// are kept.
STDMETHODIMP_(VOID) CMiniWaveRTStream::FreeAudioBuffer(PMDL mdl, ULONG) {
  PAGED_CODE();
  if (mdl == nullptr || m_PortStream == nullptr) {
    return;
  }
  if (m_Buffer != nullptr) {
    m_PortStream->UnmapAllocatedPages(m_Buffer, mdl);
  }
  SetBuffer(nullptr, m_BufferSize, m_NotificationInterval, m_NotificationCount);
  m_PortStream->FreePagesFromMdl(mdl);
}

STDMETHODIMP_(VOID) CMiniWaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG) {
  PAGED_CODE();
  if (mdl != nullptr && m_PortStream != nullptr) {
    if (m_Buffer != nullptr) {
      m_PortStream->UnmapAllocatedPages(m_Buffer, mdl);
    }
    SetBuffer(nullptr, m_BufferSize, m_NotificationInterval, m_NotificationCount);
    m_PortStream->FreePagesFromMdl(mdl);
  }
  // Runs even when mdl is null. It zeroes size and count, after which the packet queries return
  // STATUS_NOT_SUPPORTED.
  SetBuffer(m_Buffer, 0, m_NotificationInterval, 0);
}

// Reports fixed latency values whatever the format.
STDMETHODIMP_(VOID) CMiniWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency) {
  PAGED_CODE();
  if (latency != nullptr) {
    latency->FifoSize = 32;
    latency->ChipsetDelay = 0;
    latency->CodecDelay = 4;
  }
}

// The stream exposes no position register, so clients must call GetPosition.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER) {
  PAGED_CODE();
  return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER) {
  PAGED_CODE();
  return STATUS_NOT_IMPLEMENTED;
}

// Allocates the entry before taking the lock. An event that is already registered makes the method
// free the new entry and return STATUS_UNSUCCESSFUL.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::RegisterNotificationEvent(PKEVENT event) {
  PAGED_CODE();
  auto* entry = AllocateZeroed<NotificationEntry>(NonPagedPoolNx, 1, kTagNotify);
  if (entry == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  entry->Event = event;
  {
    PositionLockGuard guard(&m_PositionLock);
    bool registered = false;
    for (PLIST_ENTRY link = m_NotificationEvents.Flink; link != &m_NotificationEvents && !registered;
         link = link->Flink) {
      registered = CONTAINING_RECORD(link, NotificationEntry, Link)->Event == event;
    }
    if (!registered) {
      InsertTailList(&m_NotificationEvents, &entry->Link);
      return STATUS_SUCCESS;
    }
  }
  FreeAndClear(entry);
  return STATUS_UNSUCCESSFUL;
}

// Unlinks the first matching entry under the lock and frees it after the lock is released.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::UnregisterNotificationEvent(PKEVENT event) {
  PAGED_CODE();
  NotificationEntry* found = nullptr;
  {
    PositionLockGuard guard(&m_PositionLock);
    for (PLIST_ENTRY link = m_NotificationEvents.Flink; link != &m_NotificationEvents; link = link->Flink) {
      auto* entry = CONTAINING_RECORD(link, NotificationEntry, Link);
      if (entry->Event == event) {
        RemoveEntryList(link);
        found = entry;
        break;
      }
    }
  }
  if (found == nullptr) {
    return STATUS_NOT_FOUND;
  }
  FreeAndClear(found);
  return STATUS_SUCCESS;
}

// Forwards only the content ID to the engine's DRM interface; the rights argument is ignored.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::SetContentId(ULONG contentId, PCDRMRIGHTS) {
  PAGED_CODE();
  DrmContentInterface* drm = nullptr;
  NTSTATUS status = m_Engine->QueryInterface(IID_DrmContentInterface, reinterpret_cast<PVOID*>(&drm));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = drm->SetContentId(contentId);
  drm->Release();
  return status;
}

// The ring holds the lengths of transfers copied but not yet completed, oldest first; an empty
// ring yields 0.
ULONG CMiniWaveRTStream::PopRing() {
  if (RingEmpty()) {
    return 0;
  }
  const ULONG entry = m_Ring[m_RingRead];
  m_RingRead = (m_RingRead + 1) % kTransferRingSize;
  return entry;
}

// Stores the length at the write index and advances that index modulo kTransferRingSize.
void CMiniWaveRTStream::AppendTransfer(ULONG length) {
  m_Ring[m_RingWrite] = length;
  m_RingWrite = (m_RingWrite + 1) % kTransferRingSize;
}

// Bytes the device has moved since the last completion, by the clock (64-bit: at high byte
// rates a 32-bit product wraps within one URB).
ULONG64 CMiniWaveRTStream::ElapsedBytes(ULONG64 now) const {
  // A clock reading from before m_TimeBase counts as no time elapsed. For example, 1000 ticks (10
  // ms) at 192000 B/s gives 1000 * 192000 / 100000 = 1920 bytes.
  const ULONG64 ticks = now > m_TimeBase ? now - m_TimeBase : 0;
  return ticks * m_Format.Format.nAvgBytesPerSec / kTicksPerSecond10us;
}

// The clock is read before the lock is taken. Outside RUN, or with no buffer, the last reported
// offsets are returned unchanged.
STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::GetPosition(PKSAUDIO_POSITION position) {
  if (position == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG64 now = ReadClock().Now10us;
  PositionLockGuard guard(&m_PositionLock);
  if (m_State == KSSTATE_RUN && m_BufferSize != 0) {
    // Interpolation never passes the transfer the engine is working on: m_BytesInFlight for
    // capture, RingHead() for render.
    const ULONG64 limit = m_Capture ? m_BytesInFlight : RingHead();
    ULONG64 d = min(ElapsedBytes(now), limit);
    // After end of stream, d is limited so the position stops at m_EndOfStreamOffset. For example,
    // with a 1000-byte buffer, p = 900, e = 100 and d = 300, wrapped is 200, which lies between e
    // and p, so d becomes 300 - 200 + 100 = 200.
    if (m_EndOfStream) {
      const ULONG64 p = m_ReportedWriteOffset;
      const ULONG64 e = m_EndOfStreamOffset;
      const ULONG64 wrapped = (d + p) % m_BufferSize;
      if (p <= e) {
        d = min(d, e - p);
      } else if (wrapped < p && wrapped > e) {
        d = d - wrapped + e;
      }
    }
    const ULONG64 offset = (m_HardwarePosition + d) % m_BufferSize;
    m_ReportedPlayOffset = offset;
    // Play and write offsets are always reported as the same value.
    m_ReportedWriteOffset = offset;
  }
  position->PlayOffset = m_ReportedPlayOffset;
  position->WriteOffset = m_ReportedWriteOffset;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::GetPacketCount(ULONG* packetCount) {
  if (packetCount == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PositionLockGuard guard(&m_PositionLock);
  if (m_NotificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  *packetCount = static_cast<ULONG>(m_PacketCount);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniWaveRTStream::GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position) {
  if (position == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  PositionLockGuard guard(&m_PositionLock);
  if (m_NotificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  const TimeStamp clock = ReadClock();
  if (m_State == KSSTATE_RUN && m_Format.Format.nBlockAlign != 0) {
    // Played bytes are the completed total plus interpolation, limited as in GetPosition. Blocks
    // are updated only in RUN; the QPC value is written in every state.
    const ULONG64 played = m_TotalBytes + min(ElapsedBytes(clock.Now10us), ULONG64(RingHead()));
    position->u64PositionInBlocks = played / m_Format.Format.nBlockAlign;
  }
  position->u64QPCPosition = clock.Counter;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CMiniWaveRTStream::SetWritePacket(ULONG packetNumber, DWORD flags, ULONG endOfStreamLength) {
  PositionLockGuard guard(&m_PositionLock);
  if (m_NotificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  if (m_EndOfStream) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  // A running stream expects the next packet. For example, with m_PacketCount 4 only 5 is
  // accepted: 4 returns STATUS_DATA_LATE_ERROR and 6 returns STATUS_DATA_OVERRUN.
  const ULONG64 expected = m_State == KSSTATE_RUN ? m_PacketCount + 1 : m_PacketCount;
  if (packetNumber < expected) {
    return STATUS_DATA_LATE_ERROR;
  }
  if (packetNumber > expected) {
    return STATUS_DATA_OVERRUN;
  }
  const ULONG packetSize = m_BufferSize / m_NotificationCount;
  const ULONG64 start = ULONG64(packetNumber % m_NotificationCount) * packetSize;
  // A normal packet records its start in m_EndOfStreamOffset, without marking end of stream.
  if ((flags & KSSTREAM_HEADER_OPTIONSF_ENDOFSTREAM) == 0) {
    m_LastWrittenPacket = packetNumber;
    m_EndOfStreamOffset = static_cast<ULONG>(start);
    return STATUS_SUCCESS;
  }
  if (endOfStreamLength > packetSize) {
    return STATUS_INVALID_PARAMETER;
  }
  if (start + endOfStreamLength > m_BufferSize) {
    return STATUS_INVALID_DEVICE_REQUEST;
  }
  m_LastWrittenPacket = packetNumber;
  // For example, a 9600-byte buffer with count 2 gives packetSize 4800. Packet 5 then starts at
  // 4800, and a final length of 1000 ends at 5800. From here on, further writes fail and
  // OnBytesDone stops counting packets.
  m_EndOfStreamOffset = static_cast<ULONG>(start + endOfStreamLength);
  m_EndOfStream = TRUE;
  MINIPORT_TRACE(TRACE_LEVEL_INFORMATION, "CMiniWaveRTStream::SetWritePacket end of stream at %u", m_EndOfStreamOffset);
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS)
CMiniWaveRTStream::GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounter, BOOL* moreData) {
  if (packetNumber == nullptr || flags == nullptr || performanceCounter == nullptr || moreData == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (m_NotificationCount == 0) {
    return STATUS_NOT_SUPPORTED;
  }
  *flags = 0;
  if (m_State < KSSTATE_PAUSE) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  const TimeStamp clock = ReadClock();
  PositionLockGuard guard(&m_PositionLock);
  // The most recently completed packet; each one is returned only once because of the
  // m_LastReadPacket check.
  const ULONG packet = static_cast<ULONG>(m_PacketCount - 1);
  if (packet == m_LastReadPacket) {
    return STATUS_DEVICE_NOT_READY;
  }
  const ULONG packetSize = m_BufferSize / m_NotificationCount;
  // Bytes captured since the start of packet P.
  const LONG64 sinceStart = static_cast<LONG64>(min(ElapsedBytes(clock.Now10us), ULONG64(m_BytesInFlight))) -
                            static_cast<LONG64>(ULONG64(packetSize) * packet) + static_cast<LONG64>(m_TotalBytes);
  ULONG64 counter = clock.Counter;
  const ULONG rate = m_Format.Format.nAvgBytesPerSec;
  // Converts bytes captured since the packet began into counter ticks and subtracts them, to give
  // the counter value at the packet's start. For example, 4800 bytes at 192000 B/s is 250000
  // hundred-ns units, which is 250000 ticks at 10 MHz. The result is clamped at 0.
  if (rate != 0 && sinceStart > 0) {
    const ULONG64 hundredNs = static_cast<ULONG64>(sinceStart) * 10000000ULL / rate;
    const ULONG64 ticks = hundredNs * clock.Frequency / 10000000ULL;
    counter = ticks < counter ? counter - ticks : 0;
  }
  *packetNumber = packet;
  *performanceCounter = counter;
  *moreData = FALSE;
  m_LastReadPacket = packet;
  return STATUS_SUCCESS;
}

// Static engine callback whose context is the stream. The whole dispatch runs under the position
// lock, and messages are dropped while no client is recorded.
VOID CMiniWaveRTStream::OnStreamNotify(PVOID context, PVOID argument, PVOID) {
  auto* that = static_cast<CMiniWaveRTStream*>(context);
  const auto* message = static_cast<const StreamNotifyMessage*>(argument);
  if (that == nullptr || message == nullptr) {
    return;
  }
  PositionLockGuard guard(&that->m_PositionLock);
  const StreamClientRecord* client = message->Client;
  if (that->m_ClientRecord == nullptr || client == nullptr) {
    return;
  }
  // Rate information is accepted before the client is started; the data messages require Started.
  if (message->Type == kStreamNotifyTransferParameters) {
    that->OnRateInfo(client, message->Payload.TransferParameters.UrbLengthMs & kUrbLengthMask);
    return;
  }
  if (!that->m_ClientRecord->Started) {
    return;
  }
  switch (message->Type) {
    case kStreamNotifyBytesDone:
      that->OnBytesDone(client, message->Payload.BytesDone.Bytes);
      break;
    case kStreamNotifyRenderPull:
      that->OnRenderPull(client, static_cast<PUCHAR>(message->Payload.Data.Buffer), message->Payload.Data.Bytes);
      break;
    case kStreamNotifyCapturePush:
      that->OnCapturePush(client, static_cast<const UCHAR*>(message->Payload.Data.Buffer), message->Payload.Data.Bytes);
      break;
    default:
      break;
  }
}

// Transfers are skipped when the device rate differs from the stream's rate, when no buffer is
// mapped, or when a transfer is not shorter than the buffer. Bytes are copied only for this
// stream's own registration, but the copy position and ring advance either way. For example, with
// a 9600-byte buffer, position 9000 and length 1920, 600 bytes come from the end and 1320 from the
// start, leaving the position at 1320.
void CMiniWaveRTStream::OnRenderPull(const StreamClientRecord* client, PUCHAR transfer, ULONG length) {
  if (client->Format.Format.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec || length >= m_BufferSize ||
      m_Buffer == nullptr) {
    return;
  }
  if (client->Registration == m_ClientHandle && transfer != nullptr) {
    const ULONG first = min(length, m_BufferSize - m_CopyPosition);
    RtlCopyMemory(transfer, m_Buffer + m_CopyPosition, first);
    RtlCopyMemory(transfer + first, m_Buffer, length - first);
  }
  m_CopyPosition = static_cast<ULONG>((ULONG64(m_CopyPosition) + length) % m_BufferSize);
  AppendTransfer(length);
}

// Same wrap-around as OnRenderPull, in the other direction, and a null transfer is also skipped.
void CMiniWaveRTStream::OnCapturePush(const StreamClientRecord* client, const UCHAR* transfer, ULONG length) {
  // Bytes of another device format (the ASIO path's) are not this stream's samples.
  if (client->Format.Format.nAvgBytesPerSec != m_Format.Format.nAvgBytesPerSec || length >= m_BufferSize ||
      m_Buffer == nullptr || transfer == nullptr) {
    return;
  }
  const ULONG first = min(length, m_BufferSize - m_CopyPosition);
  RtlCopyMemory(m_Buffer + m_CopyPosition, transfer, first);
  RtlCopyMemory(m_Buffer, transfer + first, length - first);
  m_CopyPosition = static_cast<ULONG>((ULONG64(m_CopyPosition) + length) % m_BufferSize);
  AppendTransfer(length);
}

void CMiniWaveRTStream::OnRateInfo(const StreamClientRecord* client, ULONG urbLengthMs) {
  // Splits the stream rate into whole bytes and a thousandths remainder per millisecond; for
  // example, 176400 B/s gives 176 bytes and a remainder of 400.
  const ULONG clientRate = m_Format.Format.nAvgBytesPerSec;
  m_ClientBytesPerMs = clientRate / 1000;
  m_ClientRemainderPerMs = clientRate % 1000;
  m_ClientAccumulator = 0;
  const ULONG deviceRate = client->Format.Format.nAvgBytesPerSec;
  // The device-side converter is reset only when the device rate differs from the stream rate.
  if (deviceRate != clientRate) {
    m_DeviceBytesPerMs = deviceRate / 1000;
    m_DeviceRemainderPerMs = deviceRate % 1000;
    m_DeviceAccumulator = 0;
    m_DeviceLeftover = 0;
  }
  m_UrbLengthMs = urbLengthMs;
}

// Restarts the interpolation clock at each completion.
void CMiniWaveRTStream::OnBytesDone(const StreamClientRecord* client, ULONG bytes) {
  m_TimeBase = ReadClock().Now10us;
  ULONG64 advance = 0;
  if (client->Format.Format.nAvgBytesPerSec == m_Format.Format.nAvgBytesPerSec) {
    // At equal rates, capture advances by the transfer that was in flight and then moves to the
    // next one. Render advances by the oldest queued length.
    if (m_Capture) {
      advance = m_BytesInFlight;
      m_BytesInFlight = PopRing();
    } else {
      advance = PopRing();
      m_BytesInFlight = RingHead();
    }
  } else {
    // Device bytes become whole milliseconds, which become client bytes; without a known
    // device rate nothing can be converted.
    LONG64 ms = 0;
    // For example, with a 192000 B/s device and a 176400 B/s stream, 1920 device bytes give ms =
    // 10. The stream accumulator gains 4000, which yields j = 4, so the advance is 10 * 176 + 4 =
    // 1764 bytes.
    const LONG64 pending = LONG64(m_DeviceLeftover) + bytes;
    if (m_DeviceBytesPerMs != 0 && pending > 0) {
      ms = pending / m_DeviceBytesPerMs;
    }
    LONG64 deviceAccumulator = m_DeviceAccumulator + ms * m_DeviceRemainderPerMs;
    const LONG64 k = deviceAccumulator / 1000;
    deviceAccumulator -= 1000 * k;
    m_DeviceAccumulator = static_cast<LONG>(deviceAccumulator);
    // The k whole bytes carried out of the remainder count as already consumed, and the rest waits
    // for the next completion.
    m_DeviceLeftover = static_cast<LONG>(pending - ms * m_DeviceBytesPerMs - k);

    LONG64 clientAccumulator = m_ClientAccumulator + ms * m_ClientRemainderPerMs;
    const LONG64 j = clientAccumulator / 1000;
    clientAccumulator -= 1000 * j;
    m_ClientAccumulator = static_cast<LONG>(clientAccumulator);
    advance = static_cast<ULONG64>(ms * m_ClientBytesPerMs + j);
    if (m_Capture) {
      m_BytesInFlight = static_cast<ULONG>(advance);
    } else {
      PopRing();
      m_BytesInFlight = RingHead();
    }
  }
  if (m_BufferSize != 0) {
    // The hardware position wraps modulo the buffer size and is not moved while no buffer size is
    // set.
    m_HardwarePosition = static_cast<ULONG>((m_HardwarePosition + advance) % m_BufferSize);
  }
  m_TotalBytes += advance;
  m_NotificationAccumulator += static_cast<ULONG>(advance);
  // At most one packet is counted per completion. For example, with interval 4800, an accumulator
  // of 4000 plus 1920 gives 5920: one packet is counted and 1120 carries over. After end of stream
  // the events are still set, but the count is frozen.
  if (m_NotificationInterval != 0 && m_NotificationAccumulator >= m_NotificationInterval) {
    if (!m_EndOfStream) {
      ++m_PacketCount;
    }
    SignalNotificationEvents();
    m_NotificationAccumulator -= m_NotificationInterval;
  }
}

// Called from OnBytesDone with the position lock held; it sets every registered event.
void CMiniWaveRTStream::SignalNotificationEvents() {
  for (PLIST_ENTRY link = m_NotificationEvents.Flink; link != &m_NotificationEvents; link = link->Flink) {
    KeSetEvent(CONTAINING_RECORD(link, NotificationEntry, Link)->Event, IO_NO_INCREMENT, FALSE);
  }
}
