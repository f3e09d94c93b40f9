// CMiniWaveRTStream: the stream of a WaveRT filter. It hands the port a cyclic buffer and,
// while in KSSTATE_RUN, is a client of its engine's USB stream: render pulls copy from the
// cyclic buffer into the USB transfer, capture pushes copy into it, bytes-done messages move
// the hardware position and signal the notification events. Positions between transfers are
// estimated from the performance counter.
// SetState, SetFormat and the buffer methods are paged (PASSIVE_LEVEL); OnStreamNotify runs at
// DISPATCH_LEVEL, inside the USB stream's own spin lock for render pulls, and shares the position
// state with GetPosition and the packet methods under m_PositionLock. The stream never calls
// into the USB stream while holding that lock.
#pragma once

#include "miniport/MiniportInterfaces.h"
#include "miniport/MiniportIds.h"

class CMiniportWaveRT;

constexpr ULONG kTransferRingSize = 100;

class CMiniWaveRTStream : public IMiniportWaveRTStreamNotification,
                          public IMiniportWaveRTInputStream,
                          public IMiniportWaveRTOutputStream,
                          public IDrmAudioStream,
                          public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CMiniWaveRTStream(PUNKNOWN outerUnknown);
  ~CMiniWaveRTStream() override;

  NTSTATUS Init(CMiniportWaveRT* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                PKSDATAFORMAT dataFormat, StreamEngineBaseInterface* engine);

  // IMiniportWaveRTStream
  STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT dataFormat) override;
  STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
  STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override;
  STDMETHODIMP_(NTSTATUS)
  AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize, ULONG* offsetFromFirstPage,
                      MEMORY_CACHING_TYPE* cacheType) override;
  STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL mdl, ULONG size) override;
  STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override;
  STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER reg) override;
  STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER reg) override;

  // IMiniportWaveRTStreamNotification
  STDMETHODIMP_(NTSTATUS)
  AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                 ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
  STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL mdl, ULONG size) override;
  STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override;
  STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override;

  // IMiniportWaveRTInputStream
  STDMETHODIMP_(NTSTATUS)
  GetReadPacket(ULONG* packetNumber, DWORD* flags, ULONG64* performanceCounter, BOOL* moreData) override;

  // IMiniportWaveRTOutputStream
  STDMETHODIMP_(NTSTATUS) SetWritePacket(ULONG packetNumber, DWORD flags, ULONG endOfStreamPacketLength) override;
  STDMETHODIMP_(NTSTATUS) GetOutputStreamPresentationPosition(PKSAUDIO_PRESENTATION_POSITION position) override;
  STDMETHODIMP_(NTSTATUS) GetPacketCount(ULONG* packetCount) override;

  // IDrmAudioStream
  STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

  static VOID OnStreamNotify(PVOID context, PVOID message, PVOID unused);

 private:
  struct NotificationEntry {
    LIST_ENTRY Link;
    PKEVENT Event;
  };

  NTSTATUS EnterRun(StreamEngineInterface* usbStream);
  NTSTATUS LeaveRun(StreamEngineInterface* usbStream);
  void ResetPositions();
  NTSTATUS MapBuffer(ULONG size, PMDL* mdl);
  void SetBuffer(PVOID buffer, ULONG size, ULONG notificationInterval, ULONG notificationCount);

  // Called under m_PositionLock.
  void OnRenderPull(const StreamClientRecord* client, PUCHAR transfer, ULONG length);
  void OnCapturePush(const StreamClientRecord* client, const UCHAR* transfer, ULONG length);
  void OnRateInfo(const StreamClientRecord* client, ULONG urbLengthMs);
  void OnBytesDone(const StreamClientRecord* client, ULONG bytes);
  void AppendTransfer(ULONG length);
  bool RingEmpty() const { return m_RingRead == m_RingWrite; }
  ULONG RingHead() const { return RingEmpty() ? 0 : m_Ring[m_RingRead]; }
  ULONG PopRing();
  ULONG64 ElapsedBytes(ULONG64 now) const;
  void SignalNotificationEvents();

  CMiniportWaveRT* m_Miniport = nullptr;
  StreamEngineBaseInterface* m_Engine = nullptr;
  ULONG m_Pin = 0;
  KSSTATE m_State = KSSTATE_STOP;
  ULONG m_UrbLengthMs = 10;
  PVOID m_ClientHandle = nullptr;
  StreamClientRecord* m_ClientRecord = nullptr;
  PPORTWAVERTSTREAM m_PortStream = nullptr;
  WAVEFORMATEXTENSIBLE m_Format = {};
  PUCHAR m_Buffer = nullptr;
  ULONG m_BufferSize = 0;
  ULONG m_HardwarePosition = 0;
  ULONG m_CopyPosition = 0;
  ULONG m_BytesInFlight = 0;
  ULONG64 m_TimeBase = 0;
  KSPIN_LOCK m_PositionLock;
  BOOLEAN m_Capture = FALSE;
  BOOLEAN m_Counted = FALSE;
  ULONG64 m_ReportedPlayOffset = 0;
  ULONG64 m_ReportedWriteOffset = 0;
  ULONG64 m_PacketCount = 0;
  ULONG64 m_TotalBytes = 0;
  ULONG m_NotificationCount = 0;
  ULONG m_LastReadPacket = MAXULONG;
  ULONG m_LastWrittenPacket = MAXULONG;
  BOOLEAN m_EndOfStream = FALSE;
  ULONG m_EndOfStreamOffset = 0;
  ULONG m_Ring[kTransferRingSize] = {};
  ULONG m_RingRead = 0;
  ULONG m_RingWrite = 0;
  ULONG m_NotificationInterval = 0;
  ULONG m_NotificationAccumulator = 0;
  // Rate conversion between device-side and client bytes, at whole milliseconds with the
  // thousandth remainders carried. The leftover may dip below zero by a few bytes.
  LONG m_DeviceLeftover = 0;
  ULONG m_ClientBytesPerMs = 0;
  ULONG m_ClientRemainderPerMs = 0;
  LONG m_ClientAccumulator = 0;
  ULONG m_DeviceBytesPerMs = 0;
  ULONG m_DeviceRemainderPerMs = 0;
  LONG m_DeviceAccumulator = 0;
  LIST_ENTRY m_NotificationEvents;
};
