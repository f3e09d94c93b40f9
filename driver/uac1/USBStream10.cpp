// UAC1 render and capture streams. OpenStream and SelectAlternateSetting are paged and run
// at PASSIVE_LEVEL; everything that builds, submits or completes URBs runs at DISPATCH_LEVEL.
#include "uac1/USBStream10.h"

#include "common/PoolHelpers.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"

namespace {

// Size of one packet descriptor; an isochronous URB grows by this much for each packet it carries.
constexpr ULONG kIsoPacketBytes = sizeof(USBD_ISO_PACKET_DESCRIPTOR);
// Hdr.Length is a USHORT, so a URB larger than 0xFFFF bytes could not state its own length;
// IsochUrbBytes refuses such sizes.
constexpr ULONG kMaxUrbHeaderBytes = 0xFFFF;
// Capture open raises UrbCount until count times URB length reaches this many ms.
constexpr ULONG kMinimumCaptureMs = 10;
// Feedback values are 3 bytes per packet at full speed and 4 at high speed; render sizes its
// feedback room for 4 bytes per ms, so either width fits.
constexpr ULONG kFeedbackBytesFullSpeed = 3;
constexpr ULONG kFeedbackBytesHighSpeed = 4;

// These two statuses mark a removed device; completions set m_Disconnected from them so
// ReadyToSubmit stops further submissions, and render's SendStreamUrb gives up early on them.
BOOLEAN DeviceGone(NTSTATUS status) { return status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_NO_SUCH_DEVICE; }

// Holds StreamLock for the scope; callers may be at PASSIVE_LEVEL or DISPATCH_LEVEL.
class StreamLockGuard {
 public:
  // KeAcquireSpinLock raises to DISPATCH_LEVEL and saves the previous IRQL in m_Irql, which the
  // destructor restores when the guard leaves scope.
  explicit StreamLockGuard(PKSPIN_LOCK lock) : m_Lock(lock) { KeAcquireSpinLock(m_Lock, &m_Irql); }
  ~StreamLockGuard() { KeReleaseSpinLock(m_Lock, m_Irql); }

 private:
  PKSPIN_LOCK m_Lock;
  KIRQL m_Irql;
};

}  // namespace

// The readiness test and the submission run under one hold of StreamLock. When the stream is
// stopped or disconnected but has a data pipe, the test's status is STATUS_SUCCESS, so the caller
// sees success and nothing is sent.
template <typename Submit>
NTSTATUS CUSBStream10Base::SubmitWhenReady(Submit submit) {
  StreamLockGuard lock(&m_StreamLock);
  BOOLEAN ready = FALSE;
  const NTSTATUS status = ReadyToSubmit(&ready);
  return ready ? submit() : status;
}

// ---------------------------------------------------------------------------------------------
// Shared by render and capture

CUSBStream10Base::CUSBStream10Base(PUNKNOWN Outer, ULONG InterfaceNumber) : CUSBStream(Outer, InterfaceNumber) {
  // Default URB span in ms: SetStartFrame advances the start frame by this many frames per URB,
  // and a feedback URB carries one packet per ms of it.
  m_UrbLengthMs = 10;
}

// Computed in 64 bits so a huge Packets cannot wrap. For 8 packets with header size H (which
// already holds one descriptor) and descriptor size D, the result is H + 8D - D = H + 7D. Zero
// packets are refused as well.
NTSTATUS CUSBStream10Base::IsochUrbBytes(ULONG Packets, ULONG* Bytes) {
  const ULONGLONG bytes = ULONGLONG(sizeof(struct _URB_ISOCH_TRANSFER)) + ULONGLONG(Packets) * kIsoPacketBytes;
  if (Packets == 0 || bytes > kMaxUrbHeaderBytes) {
    return STATUS_INVALID_PARAMETER;
  }
  // GET_ISO_URB_SIZE: the transfer form already holds one packet descriptor.
  *Bytes = ULONG(bytes - kIsoPacketBytes);
  return STATUS_SUCCESS;
}

// The device reference from QueryUsbDevice is held only to read the bus speed and is released at
// once; no device reads as full speed.
BOOLEAN CUSBStream10Base::IsHighSpeedBus() {
  UsbDeviceInterface* usb = QueryUsbDevice();
  const BOOLEAN highSpeed = usb != nullptr && usb->IsHighSpeed();
  if (usb != nullptr) {
    usb->Release();
  }
  return highSpeed;
}

// The same setting can yield different byte counts on a full-speed and a high-speed bus, since the
// speed is passed to StreamSettingPacketBytes.
ULONG CUSBStream10Base::DataPacketBytes(const StreamSettingRecord& Setting) {
  return StreamSettingPacketBytes(Setting, IsHighSpeedBus());
}

BOOLEAN CUSBStream10Base::CarriesRate(UCHAR AlternateSetting, ULONG Rate, ULONG FrameBytes) {
  PAGED_CODE();
  const StreamSettingRecord* setting = FindSetting(AlternateSetting);
  // A missing setting gives 0 bytes, which fails the next test, so *setting is never read through
  // a null pointer.
  const ULONG bytes = setting != nullptr ? DataPacketBytes(*setting) : 0;
  if (FrameBytes == 0 || bytes < FrameBytes) {
    return FALSE;  // not a frame: nothing would ever move
  }
  // A setting whose interval yields no packets per frame is refused here rather than at open time.
  const ULONG packetsPerFrame = PacketsPerFrameFor(AlternateSetting);
  if (packetsPerFrame == 0) {
    return FALSE;  // an interval the stream cannot pace: every open would fail
  }
  // The product is formed in ULONGLONG, the type of LargestPacketFrames' result. Example: a
  // largest packet of 49 frames of 4 bytes needs 196 bytes, so an endpoint of 192 bytes is
  // refused.
  return LargestPacketFrames(*setting, Rate, packetsPerFrame) * FrameBytes <= bytes;
}

NTSTATUS CUSBStream10Base::PublishFormat(const WAVEFORMATEXTENSIBLE& Format, UCHAR AlternateSetting) {
  PAGED_CODE();
  // A format the class refuses is only traced and reported as success, so the caller's walk over
  // the descriptors goes on.
  if (!NT_SUCCESS(CheckClientFormat(AlternateSetting, Format))) {
    HalTraceInfo("CUSBStream10Base::PublishFormat setting %u refuses %u ch of %u bits", AlternateSetting,
                 Format.Format.nChannels, Format.Format.wBitsPerSample);
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = InsertWaveFormat(&Format, AlternateSetting);
  // A record the engine cannot stream is left out; the parse goes on.
  return status == STATUS_INVALID_PARAMETER ? STATUS_SUCCESS : status;
}

// The base ignores the setting and asks the pacer for nominal pacing without any feedback raise;
// the render override may pass TRUE.
ULONGLONG CUSBStream10Base::LargestPacketFrames(const StreamSettingRecord&, ULONG Rate, ULONG PacketsPerFrame) {
  PAGED_CODE();
  return Uac1RenderPacer::LargestPacketFrames(Rate, PacketsPerFrame, FALSE);
}

NTSTATUS CUSBStream10Base::OpenCommon(StreamClientRecord* Client, ULONG* Setting, ULONG* PacketsPerFrame) {
  // A zero URB length would give zero packets, so it is refused along with a null client.
  if (Client == nullptr || Client->UrbLengthMs == 0) {
    return STATUS_INVALID_PARAMETER;
  }
  // An open stream keeps its sizes: a second open is refused before anything is computed.
  if (m_State != kStreamClosed) {
    // A stream that is not closed refuses a second open with this status, before any size is
    // computed or changed.
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // ValidateFormat works on a local copy, so nothing it does reaches Client->Format;
  // FindAlternateSetting searches with the client's own format.
  WAVEFORMATEXTENSIBLE format = Client->Format;
  NTSTATUS status = ValidateFormat(&format);
  if (NT_SUCCESS(status)) {
    status = FindAlternateSetting(&Client->Format, Setting);
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  *PacketsPerFrame = PacketsPerFrameFor(*Setting);
  // *PacketsPerFrame is written even on refusal; zero packets per frame means the setting cannot
  // be paced.
  return *PacketsPerFrame == 0 ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
}

BOOLEAN CUSBStream10Base::HasPipe(UCHAR Index) const {
  // False before any selection, when m_InterfaceInfo is null, and false for kNoPipe on any
  // interface with fewer than 256 pipes.
  return m_InterfaceInfo != nullptr && Index < m_InterfaceInfo->NumberOfPipes;
}

void CUSBStream10Base::SelectZeroBandwidthSetting(UsbDeviceInterface* Usb, PURB Urb) {
  // The kept information is dropped first, so nothing refers to the pipes of the setting being
  // released.
  FreeTaggedPool(m_InterfaceInfo);
  m_InterfaceInfo = nullptr;
  // The caller's URB is reused; a pipe-less request is the smallest selection, so any select URB
  // built for a setting has room for it.
  const ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(0);
  RtlZeroMemory(Urb, urbBytes);
  UsbBuildSelectInterfaceRequest(Urb, USHORT(urbBytes), Usb->GetConfigurationHandle(), UCHAR(m_EngineId), 0);
  // The result is not checked: this runs only on a failure path, and the caller returns its own
  // earlier status.
  Usb->SubmitUrbSync(Urb);
}

UCHAR CUSBStream10Base::PipeIndexOf(UCHAR EndpointAddress) const {
  // An endpoint address of 0 means no endpoint and yields kNoPipe without a scan; otherwise the
  // first pipe with that address wins. m_InterfaceInfo must be non-null here.
  for (ULONG i = 0; EndpointAddress != 0 && i < m_InterfaceInfo->NumberOfPipes; ++i) {
    if (m_InterfaceInfo->Pipes[i].EndpointAddress == EndpointAddress) {
      return UCHAR(i);
    }
  }
  return kNoPipe;
}

// The pipes are those of the endpoints the parse chose, whatever their order: a setting's other
// endpoints carry nothing of this stream.
void CUSBStream10Base::AssignPipes(const StreamSettingRecord& Setting) {
  // A setting without a data endpoint gets kNoPipe; a feedback address of 0 also resolves to
  // kNoPipe through PipeIndexOf.
  m_DataPipeIndex = Setting.HasDataEndpoint ? PipeIndexOf(Setting.DataEndpoint) : kNoPipe;
  m_FeedbackPipeIndex = PipeIndexOf(Setting.FeedbackEndpoint);
}

NTSTATUS CUSBStream10Base::KeepInterfaceInformation(PURB Urb, ULONG UrbBytes, const StreamSettingRecord& Setting) {
  const ULONG interfaceBytes = Urb->UrbSelectInterface.Interface.Length;
  // The room is everything the request URB reserved after the Interface member, which is all the
  // interface information the stack could have written into it.
  const ULONG room = UrbBytes - ULONG(offsetof(struct _URB_SELECT_INTERFACE, Interface));
  // Zeroed pool, so any part of the room that the copy does not reach reads as zero.
  m_InterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION>(AllocateZeroedPool(room, NonPagedPoolNx, kTagUrb));
  if (m_InterfaceInfo == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The copy is the smaller of the reported Length and the room, so an over-long Length cannot
  // read past the URB.
  RtlCopyMemory(m_InterfaceInfo, &Urb->UrbSelectInterface.Interface, interfaceBytes < room ? interfaceBytes : room);
  // The setting's pipes are those its interface declares, whatever the stack reported.
  if (m_InterfaceInfo->NumberOfPipes > Setting.EndpointCount) {
    // Pipes beyond the declared count are then never indexed by PipeIndexOf or HasPipe.
    m_InterfaceInfo->NumberOfPipes = Setting.EndpointCount;
  }
  AssignPipes(Setting);
  return STATUS_SUCCESS;
}

// The steps run in this order: drop the old information, select, keep the new information, check
// the data pipe, send the rate, return to setting 0 on failure, then free the URB and release the
// device.
NTSTATUS CUSBStream10Base::SelectAlternateSetting(ULONG AlternateSetting, const StreamClientRecord* Client) {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // Freed before anything can fail, so on every return m_InterfaceInfo is null or belongs to the
  // new selection.
  FreeTaggedPool(m_InterfaceInfo);
  m_InterfaceInfo = nullptr;
  const StreamSettingRecord* setting = FindSetting(AlternateSetting);
  if (setting == nullptr) {
    usb->Release();
    return STATUS_INVALID_PARAMETER;
  }
  m_SampleWire = StreamSampleWire::For(setting);
  const ULONG declared = setting->EndpointCount;
  const BOOLEAN sampleRateControl = setting->SampleRateControl;
  // The URB is sized for the declared endpoint count so the stack has room for that many pipe
  // entries.
  const ULONG urbBytes = GET_SELECT_INTERFACE_REQUEST_SIZE(declared);
  auto* urb = static_cast<PURB>(AllocateZeroedPool(urbBytes, NonPagedPoolNx, kTagUrb));
  if (urb == nullptr) {
    usb->Release();
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  UsbBuildSelectInterfaceRequest(urb, USHORT(urbBytes), usb->GetConfigurationHandle(), UCHAR(m_EngineId),
                                 UCHAR(AlternateSetting));
  NTSTATUS status = usb->SubmitUrbSync(urb);
  // This records whether the device actually switched; only then does a later failure need undoing
  // with a zero-bandwidth select.
  const BOOLEAN selected = NT_SUCCESS(status);
  if (selected) {
    status = KeepInterfaceInformation(urb, urbBytes, *setting);
  }
  // A non-zero setting must expose its data pipe, while setting 0 may have none.
  if (NT_SUCCESS(status) && AlternateSetting != 0 && !HasPipe(m_DataPipeIndex)) {
    HalTraceError("CUSBStream10Base::SelectAlternateSetting interface %u setting %u has no data pipe", m_EngineId,
                  AlternateSetting);
    status = STATUS_DEVICE_CONFIGURATION_ERROR;
  }
  // Only a setting whose data endpoint declares the control is told the rate; a fixed-rate
  // device stalls the request, as the class defines.
  if (NT_SUCCESS(status) && Client != nullptr && SendsEndpointSampleRate() && sampleRateControl &&
      (AlternateSetting != 0 || GetType() != 0) && HasPipe(m_DataPipeIndex)) {
    const NTSTATUS rate = Uac1SetEndpointSampleRate(usb, m_InterfaceInfo->Pipes[m_DataPipeIndex].EndpointAddress,
                                                    Client->Format.Format.nSamplesPerSec);
    if (GetType() != 0) {
      status = rate;  // capture cannot run at a rate the device did not take
    }
  }
  // Any failure after the device took a non-zero setting sends it back to setting 0.
  if (!NT_SUCCESS(status) && selected && AlternateSetting != 0) {
    SelectZeroBandwidthSetting(usb, urb);  // a setting that cannot stream holds no bandwidth
  }
  FreeTaggedPool(urb);
  usb->Release();
  if (NT_SUCCESS(status)) {
    // UpdatePendingIo is told whether a streaming setting is now selected.
    UpdatePendingIo(AlternateSetting != 0);
  } else {
    HalTraceError("CUSBStream10Base::SelectAlternateSetting interface %u setting %u: 0x%08X", m_EngineId,
                  AlternateSetting, status);
  }
  return status;
}

void CUSBStream10Base::SetStartFrame(PURB Urb) {
  auto& iso = Urb->UrbIsochronousTransfer;
  // Without explicit start frames StartFrame stays 0 and the URB carries the ASAP flag instead.
  if (!m_ExplicitStartFrames) {
    iso.StartFrame = 0;
    return;
  }
  // The first m_InitialUrbsLeft URBs each move the start frame on before taking it.
  if (m_InitialUrbsLeft != 0) {
    AdvanceStartFrame();
    --m_InitialUrbsLeft;
  }
  iso.StartFrame = m_NextStartFrame;
  // Later URBs follow back to back. Example: with a next frame of 1000 and 10 ms URBs, they start
  // at 1000, 1010 and 1020.
  m_NextStartFrame += m_UrbLengthMs;
}

NTSTATUS CUSBStream10Base::ReadyToSubmit(BOOLEAN* Submit) {
  *Submit = FALSE;
  // The device reference only proves the device is present and is released at once.
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  usb->Release();
  // A missing data pipe is an error status, while a stopped or disconnected stream is success with
  // *Submit left FALSE.
  if (!HasPipe(m_DataPipeIndex)) {
    return STATUS_INVALID_DEVICE_STATE;
  }
  *Submit = !m_Disconnected && m_State == kStreamRunning;
  return STATUS_SUCCESS;
}

void CUSBStream10Base::FinishUrb() {
  // Every completion path below calls this exactly once after giving back its context; the last
  // outstanding URB signals m_IdleEvent.
  if (InterlockedDecrement(&m_InFlight) == 0) {
    KeSetEvent(&m_IdleEvent, IO_SOUND_INCREMENT, FALSE);
  }
}

void CUSBStream10Base::RequestRecovery() {
  // The exchange makes repeated requests set m_ErrorEvent only once, until m_ErrorState leaves
  // kErrorRecover.
  if (InterlockedExchange(&m_ErrorState, kErrorRecover) != kErrorRecover) {
    KeSetEvent(&m_ErrorEvent, IO_SOUND_INCREMENT, FALSE);
  }
}

void CUSBStream10Base::SendBytesDone(ULONG Bytes) {
  StreamNotifyMessage message = {};
  message.Client = m_RunningClient;
  message.Type = kStreamNotifyBytesDone;
  message.Payload.BytesDone.Bytes = Bytes;
  SendStreamMessage(&message);
}

// ---------------------------------------------------------------------------------------------
// Render

CUSBStream10Render::CUSBStream10Render(PUNKNOWN Outer, ULONG InterfaceNumber)
    : CUSBStream10Base(Outer, InterfaceNumber) {
  // m_FeedbackLock guards the paired m_FeedbackBusy and m_FeedbackFree arrays.
  KeInitializeSpinLock(&m_FeedbackLock);
}

// On restart the pacer's fractional carry starts again from zero.
void CUSBStream10Render::OnStreamingRestart() { m_Pacer.RateAccumulator = 0; }

NTSTATUS CUSBStream10Render::OpenStream(StreamClientRecord* Client, ULONG* CurrentFrame) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  ULONG setting = 0;
  ULONG packetsPerFrame = 0;
  NTSTATUS status = OpenCommon(Client, &setting, &packetsPerFrame);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const WAVEFORMATEX& format = Client->Format.Format;
  // Example: 10 ms URBs at 8 packets per frame give 80 packets.
  const ULONG packets = Client->UrbLengthMs * packetsPerFrame;
  ULONG urbBytes = 0;
  status = IsochUrbBytes(packets, &urbBytes);
  // Example: if BufferFramesPerMs returns 49 frames, 4-byte frames over 10 ms need 1960 bytes,
  // formed in 64 bits.
  const ULONGLONG bufferBytes = ULONGLONG(Uac1RenderPacer::BufferFramesPerMs(format.nSamplesPerSec, packetsPerFrame)) *
                                format.nBlockAlign * Client->UrbLengthMs;
  // Room for 4 feedback bytes per ms whatever the bus speed; for 10 ms this is 40 bytes.
  const ULONGLONG feedbackBytes = ULONGLONG(kFeedbackBytesHighSpeed) * Client->UrbLengthMs;
  // The 64-bit size is checked before it is narrowed into m_BufferBytes.
  if (NT_SUCCESS(status) && bufferBytes > 0xFFFFFFFFull) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_PacketsPerFrame = packetsPerFrame;
  m_BufferBytes = ULONG(bufferBytes);
  m_Pacer.Open(format.nSamplesPerSec, m_PacketsPerFrame);
  m_SamplesPerPacket = m_Pacer.SamplesPerPacket;
  // Feedback contexts come from the same lists, so a data buffer must hold a feedback URB too.
  status = OpenSlots(Client, urbBytes, ULONG(bufferBytes > feedbackBytes ? bufferBytes : feedbackBytes));
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Feedback contexts are built only when m_BuildsFeedbackContexts is set. Each context remembers
  // its slot, which IsFeedbackContext and ReturnFeedbackSlot use to find it.
  RtlZeroMemory(m_FeedbackBusy, sizeof(m_FeedbackBusy));
  for (ULONG i = 0; i < kUrbSlots && m_BuildsFeedbackContexts && NT_SUCCESS(status); ++i) {
    UrbContext* context = nullptr;
    status = AllocateUrbContext(&context);
    if (NT_SUCCESS(status)) {
      context->SlotIndex = i;
      m_FeedbackFree[i] = context;
    }
  }
  if (NT_SUCCESS(status)) {
    // The device is switched only after every allocation succeeded, so a failed allocation never
    // leaves a streaming setting selected.
    status = SelectForClient(setting, Client);
  }
  if (!NT_SUCCESS(status)) {
    CloseSlots();
    return status;
  }
  // The rate carry and the in-flight count restart for the newly opened stream.
  m_Pacer.RateAccumulator = 0;
  InterlockedExchange(&m_InFlight, 0);
  if (CurrentFrame != nullptr) {
    *CurrentFrame = GetCurrentFrame();
  }
  return STATUS_SUCCESS;
}

ULONGLONG CUSBStream10Render::LargestPacketFrames(const StreamSettingRecord& Setting, ULONG Rate,
                                                  ULONG PacketsPerFrame) {
  PAGED_CODE();
  // Unlike the base, the largest packet may be raised above the nominal share when the setting's
  // feedback can speed the stream up.
  return Uac1RenderPacer::LargestPacketFrames(Rate, PacketsPerFrame, FeedbackRaisesRate(Setting));
}

// Only a setting with a feedback endpoint is paced above the nominal rate.
BOOLEAN CUSBStream10Render::FeedbackRaisesRate(const StreamSettingRecord& Setting) {
  PAGED_CODE();
  // With no feedback contexts or no feedback endpoint, the stream is paced at the nominal rate.
  if (!m_BuildsFeedbackContexts || Setting.FeedbackEndpoint == 0) {
    return FALSE;
  }
  // Full-speed feedback is always evaluated; high-speed feedback only when
  // EvaluatesHighSpeedFeedback says so, which it does not in this class.
  return !IsHighSpeedBus() || EvaluatesHighSpeedFeedback();
}

NTSTATUS CUSBStream10Render::FreeUrbSlots() {
  // Contexts held in the free array are released and both entries of their slot cleared before the
  // base frees the data slots.
  for (ULONG i = 0; i < kUrbSlots; ++i) {
    if (m_FeedbackFree[i] != nullptr) {
      ReleaseUrbContext(m_FeedbackFree[i]);
      m_FeedbackFree[i] = nullptr;
      m_FeedbackBusy[i] = nullptr;
    }
  }
  return CUSBStream10Base::FreeUrbSlots();
}

BOOLEAN CUSBStream10Render::IsFeedbackContext(const UrbContext* Context) const {
  // The pointer comparison, not the index alone, decides whether a context is a feedback one.
  return Context->SlotIndex < kUrbSlots && m_FeedbackBusy[Context->SlotIndex] == Context;
}

UrbContext* CUSBStream10Render::TakeFeedbackSlot() {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_FeedbackLock, &handle);
  UrbContext* context = nullptr;
  // Only the first min(m_UrbCount, kUrbSlots) slots are scanned, so feedback URBs in flight never
  // outnumber the stream's data URBs.
  const ULONG slots = m_UrbCount < kUrbSlots ? m_UrbCount : kUrbSlots;
  for (ULONG i = 0; i < slots && context == nullptr; ++i) {
    if (m_FeedbackBusy[i] == nullptr && m_FeedbackFree[i] != nullptr) {
      context = m_FeedbackFree[i];
      m_FeedbackFree[i] = nullptr;
      m_FeedbackBusy[i] = context;
    }
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  return context;
}

void CUSBStream10Render::ReturnFeedbackSlot(UrbContext* Context) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_FeedbackLock, &handle);
  const ULONG i = Context->SlotIndex;
  // Only a context busy at its own index moves back, so a second return of the same context
  // changes nothing.
  if (i < kUrbSlots && m_FeedbackBusy[i] == Context) {
    m_FeedbackBusy[i] = nullptr;
    m_FeedbackFree[i] = Context;
  }
  KeReleaseInStackQueuedSpinLock(&handle);
  // IoReuseIrp runs outside the lock and readies the IRP for its next submission.
  IoReuseIrp(Context->Irp, STATUS_NOT_SUPPORTED);
}

NTSTATUS CUSBStream10Render::SendFeedbackUrb() {
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // The packet width follows the bus speed, read once per URB.
  const ULONG packetBytes = usb->IsHighSpeed() ? kFeedbackBytesHighSpeed : kFeedbackBytesFullSpeed;
  usb->Release();
  UrbContext* context = TakeFeedbackSlot();
  // No free feedback slot is not an error; the caller still sends its data URB.
  if (context == nullptr) {
    return STATUS_SUCCESS;
  }
  const ULONG packets = m_UrbLengthMs;
  const ULONG urbBytes = GET_ISO_URB_SIZE(packets);
  RtlZeroMemory(context->Urb, urbBytes);
  auto& iso = context->Urb->UrbIsochronousTransfer;
  iso.Hdr.Length = USHORT(urbBytes);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = m_InterfaceInfo->Pipes[m_FeedbackPipeIndex].PipeHandle;
  iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | USBD_START_ISO_TRANSFER_ASAP;
  iso.TransferBuffer = context->Buffer;
  // Example at full speed over 10 ms: 10 packets of 3 bytes at offsets 0, 3, and so on up to 27,
  // for 30 bytes in all.
  iso.TransferBufferLength = packetBytes * packets;
  iso.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) {
    iso.IsoPacket[i].Offset = packetBytes * i;
  }
  // Context->Bytes records the total, from which EvaluateFeedback and AddFeedbackPackets recover
  // the width: 30 / 10 gives 3.
  context->Bytes = packetBytes * packets;
  return SubmitUrb(context);
}

void CUSBStream10Render::EvaluateFeedback(const UrbContext* Context) {
  // 4-byte (high-speed) feedback is not evaluated by this class.
  if (Context->Bytes == kFeedbackBytesHighSpeed * m_UrbLengthMs) {
    return;
  }
  Uac1FeedbackAverage average(m_CurrentFormat.Format.nSamplesPerSec, m_PacketsPerFrame);
  AddFeedbackPackets(Context, average);
  // Result receives the current estimate, from which it derives the new one.
  m_Pacer.EstimatedRate = average.Result(m_Pacer.EstimatedRate);
}

void CUSBStream10Render::AddFeedbackPackets(const UrbContext* Context, Uac1FeedbackAverage& Average) const {
  const auto& iso = Context->Urb->UrbIsochronousTransfer;
  const ULONG packetBytes = Context->Bytes / m_UrbLengthMs;
  // Reading is bounded by both the reported packet count and the packets actually built.
  const ULONG packets = iso.NumberOfPackets < m_UrbLengthMs ? iso.NumberOfPackets : m_UrbLengthMs;
  for (ULONG i = 0; i < packets; ++i) {
    // Only what the device sent, inside this packet's own area, is read.
    const ULONG length = iso.IsoPacket[i].Length < packetBytes ? iso.IsoPacket[i].Length : packetBytes;
    Average.Add(Uac1FeedbackPacket{static_cast<const UCHAR*>(Context->Buffer) + packetBytes * i,
                                   USBD_SUCCESS(iso.IsoPacket[i].Status) ? length : 0});
  }
}

void CUSBStream10Render::CompleteFeedback(PIRP Irp, UrbContext* Context) {
  // Values are used only while running and not cancelled; a failed feedback URB requests recovery.
  // The slot is returned and FinishUrb called on every path.
  if (m_State == kStreamRunning && !Irp->Cancel && Irp->IoStatus.Status != STATUS_CANCELLED) {
    if (NT_SUCCESS(Irp->IoStatus.Status) && USBD_SUCCESS(Context->Urb->UrbHeader.Status)) {
      EvaluateFeedback(Context);
    } else {
      RequestRecovery();
    }
  }
  ReturnFeedbackSlot(Context);
  FinishUrb();
}

NTSTATUS CUSBStream10Render::BuildDataUrb(UrbContext* Context, BOOLEAN Process) {
  const ULONG packets = UrbPackets();
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  const ULONG urbBytes = GET_ISO_URB_SIZE(packets);
  RtlZeroMemory(Context->Urb, urbBytes);
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  iso.Hdr.Length = USHORT(urbBytes);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = m_InterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle;
  // With explicit start frames no ASAP flag is set; SetStartFrame supplies the frame instead.
  iso.TransferFlags = m_ExplicitStartFrames ? 0 : USBD_START_ISO_TRANSFER_ASAP;
  iso.TransferBuffer = Context->Buffer;
  ULONG total = 0;
  for (ULONG i = 0; i < packets; ++i) {
    // The pacer decides the frames of each packet. A packet that would overrun the buffer is cut
    // to whole frames: 190 bytes left with 4-byte frames gives 188.
    ULONG bytes = m_Pacer.NextPacketFrames() * blockAlign;
    if (bytes > m_BufferBytes - total) {
      bytes = (m_BufferBytes - total) / blockAlign * blockAlign;
    }
    iso.IsoPacket[i].Offset = total;
    iso.IsoPacket[i].Length = bytes;
    total += bytes;
  }
  iso.TransferBufferLength = total;
  iso.NumberOfPackets = packets;
  // What no client writes plays as silence.
  RtlFillMemory(Context->Buffer, total, m_SampleWire.ClientSilence);
  StreamNotifyMessage pull = {};
  pull.Client = m_RunningClient;
  pull.Type = kStreamNotifyRenderPull;
  pull.Payload.Data.Buffer = Context->Buffer;
  pull.Payload.Data.Bytes = total;
  SendStreamMessage(&pull);
  // Start URBs pass FALSE and skip the engine's processing.
  if (Process) {
    ProcessLocked(Context->Buffer, total);
  }
  // The buffer is converted to the device's layout in place, after any processing.
  m_SampleWire.ToWire(static_cast<UCHAR*>(Context->Buffer), total);
  Context->Bytes = total;
  FinishDataUrb(Context, Process);
  // The start frame is taken only after the data is built, so start frames follow submission
  // order.
  SetStartFrame(Context->Urb);
  // The request is consumed once. TransferBufferLength drops by that packet so it still equals the
  // sum of packet lengths, while Context->Bytes keeps the full total.
  if (InterlockedExchange(&m_DropLastPacket, 0) != 0 && packets > 0) {
    iso.TransferBufferLength -= iso.IsoPacket[packets - 1].Length;
    iso.IsoPacket[packets - 1].Length = 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10Render::SendStreamUrb() {
  return SubmitWhenReady([this] {
    // The feedback URB goes first; its failures are ignored unless the device is gone.
    if (HasPipe(m_FeedbackPipeIndex)) {
      const NTSTATUS feedback = SendFeedbackUrb();
      if (DeviceGone(feedback)) {
        return feedback;
      }
    }
    UrbContext* context = TakeUrbSlot();
    if (context == nullptr) {
      // No free data context gives STATUS_BUFFER_TOO_SMALL.
      return STATUS_BUFFER_TOO_SMALL;
    }
    BuildDataUrb(context, TRUE);
    return SubmitUrb(context);
  });
}

NTSTATUS CUSBStream10Render::SendStartUrb() {
  return SubmitWhenReady([this] {
    NTSTATUS status = STATUS_SUCCESS;
    // The start path queues m_UrbCount data URBs and stops at the first one that cannot be taken
    // or submitted.
    for (ULONG i = 0; i < m_UrbCount; ++i) {
      UrbContext* context = TakeUrbSlot();
      if (context == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
      BuildDataUrb(context, FALSE);
      status = SubmitUrb(context);
      if (!NT_SUCCESS(status)) {
        HalTraceError("CUSBStream10Render::SendStartUrb 0x%08X", status);
        return status;
      }
    }
    return status;
  });
}

NTSTATUS CUSBStream10Render::UrbCompletion(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
  // Feedback contexts are routed first. Every path returns STATUS_MORE_PROCESSING_REQUIRED, so the
  // IRP stays with the stream for reuse.
  if (IsFeedbackContext(Context)) {
    CompleteFeedback(Irp, Context);
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  const NTSTATUS irpStatus = Irp->IoStatus.Status;
  // A stream that is not running still reports the bytes, but never resubmits.
  if (m_State != kStreamRunning) {
    SendBytesDone(ClientBytes(Context));
    ReturnUrbSlot(Context);
    FinishUrb();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (DeviceGone(irpStatus)) {
    // The disconnect is flagged before any resubmission, so ReadyToSubmit refuses the next one.
    m_Disconnected = 1;
  }
  // Bytes done are reported for cancelled and failed URBs too.
  SendBytesDone(ClientBytes(Context));
  if (irpStatus == STATUS_CANCELLED) {
    ReturnUrbSlot(Context);
    FinishUrb();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  // A failed packet is copied into the header before its status is read, so it fails the whole
  // URB.
  TakePacketFailure(Context);
  // The status is read before the context goes back, since a returned context may be taken again.
  const USBD_STATUS urbStatus = Context->Urb->UrbHeader.Status;
  ReturnUrbSlot(Context);
  if (NT_SUCCESS(irpStatus) && USBD_SUCCESS(urbStatus)) {
    // A new URB is sent only while no error is pending; otherwise the pipeline drains and recovery
    // takes over.
    if (m_ErrorState == kErrorNone) {
      SendStreamUrb();
    }
  } else {
    HalTraceError("CUSBStream10Render::UrbCompletion IRP 0x%08X URB 0x%08X", irpStatus, urbStatus);
    RequestRecovery();
  }
  FinishUrb();
  return STATUS_MORE_PROCESSING_REQUIRED;
}

void CUSBStream10Render::TakePacketFailure(UrbContext* Context) {
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  const ULONG packets = CompletedPackets(iso);
  // Only the first failed packet among those completed is copied into the header; when all
  // succeed, the header is left as it is.
  for (ULONG i = 0; i < packets; ++i) {
    if (!USBD_SUCCESS(iso.IsoPacket[i].Status)) {
      iso.Hdr.Status = iso.IsoPacket[i].Status;
      break;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

CUSBStream10Capture::CUSBStream10Capture(PUNKNOWN Outer, ULONG InterfaceNumber)
    : CUSBStream10Base(Outer, InterfaceNumber) {
  // m_DataLock serializes DeliverData, and with it the ring writes and the client pushes.
  KeInitializeSpinLock(&m_DataLock);
}

CUSBStream10Capture::~CUSBStream10Capture() { FreeRing(); }

void CUSBStream10Capture::FreeRing() {
  // The ring is detached before its buffer is freed, so it never points at freed memory.
  m_Ring.Attach(nullptr, 0);
  FreeTaggedPool(m_RingBuffer);
  m_RingBuffer = nullptr;
}

NTSTATUS CUSBStream10Capture::OpenStream(StreamClientRecord* Client, ULONG* CurrentFrame) {
  PAGED_CODE();
  KernelMutexGuard guard(m_EngineMutex);
  ULONG setting = 0;
  ULONG packetsPerFrame = 0;
  NTSTATUS status = OpenCommon(Client, &setting, &packetsPerFrame);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Capture URBs in flight always cover at least 10 ms.
  if (ULONGLONG(Client->UrbCount) * Client->UrbLengthMs < kMinimumCaptureMs) {
    // The rounded-up count is written back into the client record. Example: 2 URBs of 3 ms cover 6
    // ms, so UrbCount becomes (10 + 2) / 3 = 4, which covers 12 ms.
    Client->UrbCount = (kMinimumCaptureMs + Client->UrbLengthMs - 1) / Client->UrbLengthMs;
  }
  const WAVEFORMATEX& format = Client->Format.Format;
  const ULONG blockAlign = format.nBlockAlign;
  const StreamSettingRecord* record = FindSetting(setting);
  // Example: 192 endpoint bytes of 4-byte frames give 48 frames; a missing setting gives 0, which
  // the size check refuses.
  const ULONG maxFramesPerPacket = record != nullptr ? DataPacketBytes(*record) / blockAlign : 0;
  const ULONG packets = Client->UrbLengthMs * packetsPerFrame;
  ULONG urbBytes = 0;
  status = IsochUrbBytes(packets, &urbBytes);
  // Example: 4 bytes times 10 packets times 48 frames is 1920 bytes per URB.
  const ULONGLONG bufferBytes = ULONGLONG(blockAlign) * packets * maxFramesPerPacket;
  const ULONG ringBytes =
      CUac1CaptureRing::RequiredSize(format.nAvgBytesPerSec, blockAlign, packets, maxFramesPerPacket);
  // A zero or oversized URB buffer, or a ring of size 0, is refused before anything is allocated.
  if (NT_SUCCESS(status) && (bufferBytes == 0 || bufferBytes > 0xFFFFFFFFull || ringBytes == 0)) {
    status = STATUS_INVALID_PARAMETER;
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_PacketsPerFrame = packetsPerFrame;
  m_MaxFramesPerPacket = maxFramesPerPacket;
  // Capture reports the largest packet as its samples per packet.
  m_SamplesPerPacket = m_MaxFramesPerPacket;
  m_BufferBytes = ULONG(bufferBytes);
  status = OpenSlots(Client, urbBytes, m_BufferBytes);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_RingBuffer = static_cast<UCHAR*>(AllocateZeroedPool(ringBytes, NonPagedPoolNx, m_RingTag));
  // The ring is allocated after the slots and before the select; a failure undoes both
  // allocations.
  status = m_RingBuffer != nullptr ? SelectForClient(setting, Client) : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    FreeRing();
    CloseSlots();
    return status;
  }
  // The ring is attached only once the device has taken the setting.
  m_Ring.Attach(m_RingBuffer, ringBytes);
  InterlockedExchange(&m_InFlight, 0);
  if (CurrentFrame != nullptr) {
    *CurrentFrame = GetCurrentFrame();
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSBStream10Capture::CloseStream() {
  PAGED_CODE();
  NTSTATUS status = CUSBStream10Base::CloseStream();
  // The ring is freed only if the base actually closed the stream.
  if (m_State == kStreamClosed) {
    FreeRing();
  }
  return status;
}

NTSTATUS CUSBStream10Capture::BuildCaptureUrb(UrbContext* Context) {
  const ULONG packets = UrbPackets();
  const ULONG packetBytes = m_CurrentFormat.Format.nBlockAlign * m_MaxFramesPerPacket;
  const ULONG urbBytes = GET_ISO_URB_SIZE(packets);
  RtlZeroMemory(Context->Urb, urbBytes);
  auto& iso = Context->Urb->UrbIsochronousTransfer;
  iso.Hdr.Length = USHORT(urbBytes);
  iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
  iso.PipeHandle = m_InterfaceInfo->Pipes[m_DataPipeIndex].PipeHandle;
  // Short transfers are allowed, so the device may fill less than each packet's full area.
  iso.TransferFlags =
      USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK | (m_ExplicitStartFrames ? 0 : USBD_START_ISO_TRANSFER_ASAP);
  iso.TransferBuffer = Context->Buffer;
  iso.TransferBufferLength = packets * packetBytes;
  iso.NumberOfPackets = packets;
  for (ULONG i = 0; i < packets; ++i) {
    // Each packet gets a full maximum-size area at a fixed offset: with 192-byte packets, packet 3
    // starts at 576.
    iso.IsoPacket[i].Offset = i * packetBytes;
  }
  Context->Bytes = packets * packetBytes;
  SetStartFrame(Context->Urb);
  return SubmitUrb(Context);
}

NTSTATUS CUSBStream10Capture::SendStreamUrb() {
  return SubmitWhenReady([this] {
    UrbContext* context = TakeUrbSlot();
    return context != nullptr ? BuildCaptureUrb(context) : STATUS_BUFFER_TOO_SMALL;
  });
}

NTSTATUS CUSBStream10Capture::SendStartUrb() {
  return SubmitWhenReady([this] {
    // With no URB queued at all the result is STATUS_INSUFFICIENT_RESOURCES; a missing context
    // after some successes returns the last success.
    NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
    for (ULONG i = 0; i < m_UrbCount; ++i) {
      UrbContext* context = TakeUrbSlot();
      if (context == nullptr) {
        break;
      }
      status = BuildCaptureUrb(context);
      if (!NT_SUCCESS(status)) {
        break;
      }
    }
    return status;
  });
}

void CUSBStream10Capture::DeliverData(UrbContext* Context) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_DataLock, &handle);
  const auto& iso = Context->Urb->UrbIsochronousTransfer;
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  const ULONG packetBytes = blockAlign * m_MaxFramesPerPacket;
  const ULONG packets = CompletedPackets(iso);
  const auto* buffer = static_cast<const UCHAR*>(Context->Buffer);
  // Each packet's received bytes are copied from its fixed area into the ring, clamped to that
  // area.
  for (ULONG i = 0; i < packets; ++i) {
    // The client's position follows what the device sent: an empty packet adds nothing.
    ULONG length = iso.IsoPacket[i].Length;
    if (length > packetBytes) {
      length = packetBytes;
    }
    // Partial frames are still written and only traced; the remainder waits in the ring until
    // later bytes complete the frame.
    if (length % blockAlign != 0) {
      HalTraceInfo("CUSBStream10Capture::DeliverData packet of %u bytes is not whole frames", length);
    }
    m_Ring.Write(buffer + i * packetBytes, length);
  }
  DeliverWholeFrames(Context, blockAlign);
  KeReleaseInStackQueuedSpinLock(&handle);
}

void CUSBStream10Capture::DeliverWholeFrames(UrbContext* Context, ULONG BlockAlign) {
  const UCHAR* data = nullptr;
  // whole is the count of whole-frame bytes, capped at m_BufferBytes; data points either into the
  // ring or at a copy in the URB buffer.
  const ULONG whole = m_Ring.TakeWholeFrames(BlockAlign, static_cast<UCHAR*>(Context->Buffer), m_BufferBytes, &data);
  if (whole == 0) {
    return;
  }
  // The ring's frames are its own (or the URB buffer's copy of them): converted in place.
  m_SampleWire.ToClient(const_cast<UCHAR*>(data), whole);
  ProcessLocked(const_cast<UCHAR*>(data), whole);
  StreamNotifyMessage push = {};
  push.Client = m_RunningClient;
  push.Type = kStreamNotifyCapturePush;
  push.Payload.Data.Buffer = const_cast<UCHAR*>(data);
  push.Payload.Data.Bytes = whole;
  SendStreamMessage(&push);
  SendBytesDone(whole);
  // The frames are consumed only after the client has been handed them, so the ring cannot reuse
  // that space earlier.
  m_Ring.Consume(whole);
}

NTSTATUS CUSBStream10Capture::UrbCompletion(PDEVICE_OBJECT, PIRP Irp, UrbContext* Context) {
  const NTSTATUS irpStatus = Irp->IoStatus.Status;
  const BOOLEAN urbOk = USBD_SUCCESS(Context->Urb->UrbHeader.Status);
  // Data is delivered whenever the IRP succeeded, even while stopping, so the last captured frames
  // still reach the client.
  if (m_State != kStreamRunning) {
    if (NT_SUCCESS(irpStatus)) {
      DeliverData(Context);
    }
    ReturnUrbSlot(Context);
    FinishUrb();
    return STATUS_MORE_PROCESSING_REQUIRED;
  }
  if (NT_SUCCESS(irpStatus)) {
    DeliverData(Context);
  }
  ReturnUrbSlot(Context);
  if (NT_SUCCESS(irpStatus) && urbOk) {
    if (m_ErrorState == kErrorNone) {
      SendStreamUrb();
    }
  } else if (irpStatus != STATUS_CANCELLED) {
    if (DeviceGone(irpStatus)) {
      m_Disconnected = 1;
    }
    RequestRecovery();
  }
  FinishUrb();
  return STATUS_MORE_PROCESSING_REQUIRED;
}
