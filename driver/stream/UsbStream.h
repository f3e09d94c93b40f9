// CUSBStream: base of the isochronous USB audio streams. It serves the client of the highest
// type (WaveRT 3, ASIO 5), keeps up to 50 URB slots with their IRPs, URBs and buffers, keeps
// UrbCount URBs in flight, talks to its clients through its callback object and recovers from
// transfer errors in its control thread. The class-specific parts (opening for a format,
// selecting the alternate setting, building and completing URBs) belong to the UAC classes.
//
// IRQL: the client operations, OpenStream, CloseStream, StartTransfer, StopTransfer and the
// control thread run at PASSIVE_LEVEL under EngineMutex; SendStreamUrb and URB completion run
// at DISPATCH_LEVEL (StreamLock, then SlotLock or EngineLock).
#pragma once

#include <usbdlib.h>
#include <usbioctl.h>

#include "effects/EffectBlockProcessor.h"
#include "engine/StreamEngine.h"
#include "descriptors/StreamSetting.h"
#include "stream/StreamSampleWire.h"
#include "interfaces/UsbDeviceInterface.h"

constexpr ULONG kUrbSlots = 50;
constexpr ULONG kTransferRestartBit = 0x80000000;

class CUSBStream;

// One URB slot's context: the slot's reused IRP, its URB and transfer buffer.
struct UrbContext {
  PIRP Irp;
  PURB Urb;
  CUSBStream* Stream;
  ULONG Bytes;
  PVOID Buffer;
  ULONG SlotIndex;
};

// {AA68946D-7D26-4137-9A5D-71E1EDB6C0CC}
inline constexpr GUID IID_DrmContentInterface = {
    0xAA68946D, 0x7D26, 0x4137, {0x9A, 0x5D, 0x71, 0xE1, 0xED, 0xB6, 0xC0, 0xCC}};

struct DrmContentInterface : public IUnknown {
  virtual NTSTATUS SetContentId(ULONG contentId) = 0;
};

struct AltFormatRecord {
  LIST_ENTRY Links;
  UCHAR AlternateSetting;
  WAVEFORMATEXTENSIBLE Format;
};

enum StreamState : LONG {
  kStreamClosed = 0,
  kStreamOpen = 1,
  kStreamRunning = 2,
};

enum StreamErrorState : LONG {
  kErrorNone = 0,
  kErrorResubmit = 1,
  kErrorRecover = 2,
};

class CUSBStream : public StreamEngineInterface, public DrmContentInterface, public CStreamEngine {
 public:
  DECLARE_STD_UNKNOWN();
  CUSBStream(PUNKNOWN outer, ULONG interfaceNumber);
  ~CUSBStream() override;

  // StreamEngineInterface
  NTSTATUS AcquireStream(ULONG clientType, const WAVEFORMATEXTENSIBLE* format, ULONG urbLengthMs, ULONG urbCount,
                         PCALLBACK_FUNCTION callback, PVOID context, StreamClientRecord** record) override;
  NTSTATUS ReleaseStream(PVOID id) override;
  NTSTATUS StartStream(PVOID id, ULONG startFrame, ULONG* urbLengthMs, PVOID processingObject) override;
  NTSTATUS PauseStream(PVOID id, PVOID processingObject) override;
  NTSTATUS PrepareStream(PVOID id, ULONG* urbLengthMs, ULONG* currentFrame) override;
  NTSTATUS UnprepareStream(PVOID id) override;
  NTSTATUS SelectAlternateSetting(ULONG alternateSetting, const StreamClientRecord* client) override;
  NTSTATUS FreeUrbSlots() override;
  NTSTATUS AbortPipe() override;
  NTSTATUS RecoverStream() override;
  NTSTATUS SelectZeroBandwidth() override;
  NTSTATUS StartStreaming() override;
  NTSTATUS SendStreamUrb() override;
  NTSTATUS SendStartUrb() override;
  NTSTATUS UrbCompletion(PDEVICE_OBJECT deviceObject, PIRP irp, UrbContext* context) override;
  NTSTATUS CyclicControlLoop() override;
  NTSTATUS OpenStream(StreamClientRecord* client, ULONG* currentFrame) override;
  NTSTATUS CloseStream() override;
  NTSTATUS StartTransfer(ULONG startFrame, ULONG explicitStartFrames) override;
  NTSTATUS StopTransfer() override;
  BOOLEAN IsValidAlternateSetting(ULONG alternateSetting) override;
  NTSTATUS EndStreaming() override;

  // DrmContentInterface
  NTSTATUS SetContentId(ULONG contentId) override;

  NTSTATUS Init(ULONG direction, AudioHalInterface* hal, ULONG defaultUrbLength);
  using CStreamEngine::Init;
  NTSTATUS InsertWaveFormat(const WAVEFORMATEXTENSIBLE* format, UCHAR alternateSetting);
  NTSTATUS FindAlternateSetting(const WAVEFORMATEXTENSIBLE* format, ULONG* alternateSetting);
  // The interface's alternate settings as the parser read them; the stream keeps them.
  void AdoptSettings(StreamSettingList* settings);
  // The record of an alternate setting; null when the interface does not declare it.
  const StreamSettingRecord* FindSetting(ULONG alternateSetting) const;
  // The endpoints the interface's settings open pipes on (StreamSettingEndpointMask).
  ULONG EndpointMask() const;
  // Packets per 1 ms frame of a setting's data endpoint; 0 for a high-speed bInterval that
  // the stream cannot pace (0 or above 4), which OpenStream refuses with STATUS_NOT_SUPPORTED.
  ULONG GetPacketsPerFrame(ULONG alternateSetting);
  ULONG GetCurrentFrame();

  NTSTATUS AllocateUrbContext(UrbContext** context);
  void ReleaseUrbContext(UrbContext* context);
  UrbContext* TakeUrbSlot();
  void ReturnUrbSlot(UrbContext* context);
  void AdvanceStartFrame();

  LONG GetState() const { return m_State; }

 protected:
  // OpenStream's common steps for the class parts: the client's URB length and count, State 1,
  // the three lookaside lists and the 50 slot contexts. Undone by CloseSlots on failure.
  NTSTATUS OpenSlots(const StreamClientRecord* client, ULONG urbBytes, ULONG bufferBytes);
  void CloseSlots();
  // URB submission common to all classes: the IRP goes down with the completion routine set.
  NTSTATUS SubmitUrb(UrbContext* context);
  // The bookkeeping every completion does: device-gone and error state for the control
  // thread, the slot back to the table (keepSlot) or the context freed, InFlight lowered.
  void FinishUrb(PIRP irp, UrbContext* context, BOOLEAN keepSlot);
  // Bandwidth bookkeeping with the device's pending-I/O count: one hold per stream at most.
  void UpdatePendingIo(BOOLEAN holdsBandwidth);
  // A pipe request (abort, reset) for one pipe of the selected setting, sent synchronously.
  NTSTATUS SendPipeRequest(UsbDeviceInterface* usb, USHORT function, UCHAR pipeIndex);
  // Takes out of Formats, StereoFormats and AltFormats, and frees, every format that matches;
  // EngineMutex held, as the readers of the lists take it.
  void RemoveWaveFormats(bool (*matches)(const WAVEFORMATEXTENSIBLE& format));
  void SendTransferParameters(StreamClientRecord* client, BOOLEAN restart);
  void SendStreamMessage(StreamNotifyMessage* message);
  UsbDeviceInterface* QueryUsbDevice();
  // Called by StartStreaming before the restart's first URB (capture rings, rate accumulators).
  virtual void OnStreamingRestart() {}
  // The chip render streams' effect pass over a client buffer, at DISPATCH_LEVEL under
  // StreamLock: PCM client formats are mixed down into their first two channels with the plain
  // down-mix (the device plays those alone; a DSP unit that mixed down already left the other
  // channels silent) and, when limit is set, run through the limiter, in chunks of the engine's
  // planar buffers, under EngineLock.
  void RunEffectPass(void* data, ULONG bytes, BOOLEAN limit);

  volatile LONG m_State = kStreamClosed;
  AudioHalInterface* m_Hal = nullptr;
  LIST_ENTRY m_AltFormats;
  StreamSettingList m_Settings;
  ULONG m_PacketsPerFrame = 1;
  ULONG m_UrbLengthMs = 10;
  ULONG m_UrbCount = kUrbSlots;
  ULONG m_SamplesPerPacket = 0;
  // The selected setting's samples against the client's, set with each selection.
  StreamSampleWire m_SampleWire = {};
  volatile UCHAR m_Disconnected = 0;
  UCHAR m_Ended = 0;  // EndStreaming ran: OpenSlots refuses
  PUSBD_INTERFACE_INFORMATION m_InterfaceInfo = nullptr;
  UCHAR m_DataPipeIndex = 0;
  ULONG m_NextStartFrame = 0;
  UCHAR m_ExplicitStartFrames = 0;
  KSPIN_LOCK m_StreamLock = 0;
  volatile LONG m_InFlight = 0;
  volatile LONG m_ErrorState = kErrorNone;
  KEVENT m_IdleEvent;
  KEVENT m_StopEvent;
  KEVENT m_ThreadDoneEvent;
  KEVENT m_ErrorEvent;
  StreamClientRecord* m_RunningClient = nullptr;
  StreamClientRecord* m_AcquiredClient = nullptr;
  KSPIN_LOCK m_SlotLock = 0;
  UrbContext* m_BusySlots[kUrbSlots] = {};
  UrbContext* m_FreeSlots[kUrbSlots] = {};
  NPAGED_LOOKASIDE_LIST m_UrbLookaside;
  NPAGED_LOOKASIDE_LIST m_ContextLookaside;
  NPAGED_LOOKASIDE_LIST m_BufferLookaside;
  bool m_LookasidesReady = false;
  PKTHREAD m_ControlThread = nullptr;
  PCALLBACK_OBJECT m_StreamCallbackObject = nullptr;
  ULONG m_InitialUrbsLeft = 0;
  bool m_HoldsPendingIo = false;
  // The stream's limiter (tag "USBS"); null when its memory or its rings could not be had.
  EffectBlockProcessor* m_EffectProcessor = nullptr;

 private:
  static void ControlThreadMain(PVOID context);
  static NTSTATUS UrbCompletionRoutine(PDEVICE_OBJECT deviceObject, PIRP irp, PVOID context);
  // Puts a client back on the stream after a failed switch: open, tell it, restart it.
  void RestorePreviousClient(StreamClientRecord* client, bool restart);
  NTSTATUS SwitchRunningClient(StreamClientRecord* head, StreamClientRecord* record, ULONG startFrame);
  // Opens the stream for a new acquired head in UnprepareStream, restarting it when it runs.
  NTSTATUS ReopenForHead(StreamClientRecord* head);
  // Opens the stream for the running head that StartStream finds open for another client.
  NTSTATUS ReopenForStart(StreamClientRecord* head, ULONG* startFrame);
  void FreeAltFormats();
  void CreateEffectProcessor();
  void FreeEffectProcessor();
  // The current format on start and a reset on stop, under EngineLock as the effect pass (C11).
  void StartEffectProcessor();
  void ResetEffectProcessor();
};
