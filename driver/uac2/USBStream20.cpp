// UAC2 render and capture streams. The selection, the clock rate, the valid-setting query,
// the vendor request and the recovery are paged and run at PASSIVE_LEVEL; feedback
// evaluation and capture delivery run at DISPATCH_LEVEL in URB completion.
#include "uac2/USBStream20.h"

#include "common/PoolHelpers.h"
#include "uac1/Uac1Requests.h"
#include "common/HalTrace.h"
#include "uac2/Uac2StreamPacing.h"
#include "interfaces/UnitInterfaces.h"

namespace {

constexpr UCHAR kUac2Cur = 0x01;
constexpr USHORT kValidAlternateSettingsControl = 0x0200;
// bControlSize, then a bitmap of at most 4 bytes
constexpr ULONG kValidAlternateSettingsBytes = 5;
// The bitmap follows the one bControlSize byte, so its 4 bytes cover settings 0 to 31.
// Uac2AlternateSettingListed never reads past them, whatever bControlSize says.
constexpr ULONG kValidAlternateSettingsMaxBitmap = kValidAlternateSettingsBytes - 1;
constexpr UCHAR kDeviceFormatRequest = 0x10;
constexpr ULONG kFeedbackBytesHighSpeed = 4;
constexpr ULONG kFeedbackBytesFullSpeed = 3;
// After a recovery, the first URB is scheduled 2 frames past the current one, and at most 3 URBs
// are resubmitted.
constexpr ULONG kRecoveryLeadFrames = 2;
constexpr ULONG kRecoveryUrbs = 3;

// {00000D8C-0000-0010-8000-00AA00389B71}: the device's own wave format tag 0x0D8C
constexpr GUID kDeviceFormatSubtype = {0x00000D8C, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// RecoverStream counts STATUS_BUFFER_TOO_SMALL from SendStreamUrb like a success and reports the
// recovery as done.
BOOLEAN CountsAsSubmitted(NTSTATUS status) { return NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL; }

// A class or vendor interface request in an URB of its own from non-paged pool.
NTSTATUS PooledInterfaceRequest(UsbDeviceInterface* usb, ULONG tag, USHORT function, BOOLEAN in, UCHAR request,
                                USHORT value, USHORT index, PVOID buffer, ULONG* length) {
  // The URB lives only for this request: it is freed as soon as UsbInterfaceControl returns, so
  // results come back only through buffer and length. On a failed allocation length is zeroed, so
  // a caller reading it sees nothing received.
  auto* urb =
      static_cast<PURB>(AllocateZeroedPool(sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), NonPagedPoolNx, tag));
  if (urb == nullptr) {
    *length = 0;
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = UsbInterfaceControl(usb, urb, function, in, request, value, index, buffer, length);
  FreeTaggedPool(urb);
  return status;
}

}  // namespace

BOOLEAN Uac2AlternateSettingListed(const UCHAR* Answer, ULONG Received, ULONG AlternateSetting) {
  // bControlSize itself must have arrived before it can bound anything.
  if (Received < 1) {
    return FALSE;
  }
  const ULONG byte = AlternateSetting / 8;
  // Example: setting 10 lies in byte 1, bit 2. It is listed only if bControlSize is at least 2 (10
  // < 16) and at least 3 bytes arrived; then bit 2 of Answer[2] decides. Settings from 32 up
  // always fail the second test.
  if (AlternateSetting >= ULONG(Answer[0]) * 8 || byte >= kValidAlternateSettingsMaxBitmap || 1 + byte >= Received) {
    return FALSE;
  }
  return (Answer[1 + byte] >> (AlternateSetting % 8)) & 1;
}

BOOLEAN Uac2IsValidAlternateSetting(AudioHalInterface* Hal, UCHAR InterfaceNumber, ULONG AlternateSetting) {
  PAGED_CODE();
  if (AlternateSetting == 0) {
    return TRUE;
  }
  PVOID object = nullptr;
  // The reference that QueryInterface adds is dropped right after the request, whatever its
  // result.
  if (Hal == nullptr || !NT_SUCCESS(Hal->QueryInterface(IID_UsbDeviceInterface, &object)) || object == nullptr) {
    return FALSE;
  }
  auto* usb = static_cast<UsbDeviceInterface*>(object);
  // Bytes the device does not send stay zero. received goes in as the buffer size and comes back
  // as the count returned.
  UCHAR answer[kValidAlternateSettingsBytes] = {};
  ULONG received = sizeof(answer);
  const NTSTATUS status = PooledInterfaceRequest(usb, kTagUs20, URB_FUNCTION_CLASS_INTERFACE, TRUE, kUac2Cur,
                                                 kValidAlternateSettingsControl, InterfaceNumber, answer, &received);
  usb->Release();
  return NT_SUCCESS(status) && Uac2AlternateSettingListed(answer, received, AlternateSetting);
}

NTSTATUS Uac2SetClockSourceRate(AudioHalInterface* Hal, ULONG ClockSourceId, ULONG SampleRate) {
  PAGED_CODE();
  UnitInterface* unit = FindHalUnit(Hal, ClockSourceId);
  if (unit == nullptr) {
    HalTraceError("Uac2SetClockSourceRate no clock source %u", ClockSourceId);
    return STATUS_UNSUCCESSFUL;
  }
  PVOID object = nullptr;
  NTSTATUS status = unit->QueryInterface(IID_ClockSourceInterface, &object);
  if (!NT_SUCCESS(status) || object == nullptr) {
    // A success that yields no interface becomes STATUS_UNSUCCESSFUL, so the caller never sees
    // success without a rate sent.
    return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
  }
  auto* clock = static_cast<ClockSourceInterface*>(object);
  status = clock->SetCurrentSampleRate(SampleRate);
  clock->Release();
  if (!NT_SUCCESS(status)) {
    HalTraceError("Uac2SetClockSourceRate clock %u refused %u Hz: 0x%08X", ClockSourceId, SampleRate, status);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Render

CUSBStream20Render::CUSBStream20Render(PUNKNOWN Outer, ULONG InterfaceNumber, ULONG ClockSourceId)
    : CUSBStream20Base(Outer, InterfaceNumber, ClockSourceId) {}

void CUSBStream20Render::SetStartFrame(PURB Urb) {
  auto& iso = Urb->UrbIsochronousTransfer;
  // With explicit start frames, each URB starts where the previous one ends: with 8 ms URBs and
  // m_NextStartFrame at 1000, URBs go to frames 1000, 1008 and 1016.
  iso.StartFrame = m_ExplicitStartFrames ? m_NextStartFrame : 0;
  if (m_ExplicitStartFrames) {
    m_NextStartFrame += m_UrbLengthMs;
  }
}

void CUSBStream20Render::EvaluateFeedback(const UrbContext* Context) {
  // Example: an 8 ms URB whose context holds 32 bytes carries 4-byte values. 24 bytes, or any
  // other count, is read as 3-byte values.
  const ULONG valueBytes =
      Context->Bytes == kFeedbackBytesHighSpeed * m_UrbLengthMs ? kFeedbackBytesHighSpeed : kFeedbackBytesFullSpeed;
  const ULONG nominal = m_CurrentFormat.Format.nSamplesPerSec;
  Uac1FeedbackAverage average = Uac2FeedbackAverage(nominal, m_PacketsPerFrame, valueBytes);
  AddFeedbackPackets(Context, average);
  m_Pacer.EstimatedRate = Uac2FeedbackResult(average, nominal, m_UrbLengthMs, m_Pacer.EstimatedRate);
}

NTSTATUS CUSBStream20Render::AbortPipe() {
  PAGED_CODE();
  // Only a client streaming the device's own extensible subformat gets the vendor request. Every
  // other client, or none, aborts with success and no request.
  if (m_AcquiredClient == nullptr || m_AcquiredClient->Format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE ||
      !IsEqualGUID(m_AcquiredClient->Format.SubFormat, kDeviceFormatSubtype)) {
    return STATUS_SUCCESS;
  }
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG length = 0;
  // This is an OUT request with no data stage (null buffer, zero length), and its index is the
  // engine id.
  const NTSTATUS status = PooledInterfaceRequest(usb, kTagReadBuffer, URB_FUNCTION_VENDOR_INTERFACE, FALSE,
                                                 kDeviceFormatRequest, 0, USHORT(m_EngineId), nullptr, &length);
  usb->Release();
  return status;
}

NTSTATUS CUSBStream20Render::ResetPipes(UsbDeviceInterface* Usb) {
  // The feedback pipe is reset only after the data pipe reset succeeded; the first failure is
  // returned.
  NTSTATUS status = SendPipeRequest(Usb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, m_DataPipeIndex);
  if (NT_SUCCESS(status) && HasPipe(m_FeedbackPipeIndex)) {
    status = SendPipeRequest(Usb, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, m_FeedbackPipeIndex);
  }
  return status;
}

NTSTATUS CUSBStream20Render::RecoverStream() {
  PAGED_CODE();
  UsbDeviceInterface* usb = QueryUsbDevice();
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  // Waits with no timeout until m_IdleEvent is signalled, before the error state is cleared and
  // the pipes are touched.
  KeWaitForSingleObject(&m_IdleEvent, Executive, KernelMode, FALSE, nullptr);
  InterlockedExchange(&m_ErrorState, kErrorNone);
  // If the port reset reports the device gone, no pipe is reset and no URB is sent.
  m_Disconnected = usb->ResetPortIfNeeded() ? 1 : 0;
  if (m_Disconnected) {
    usb->Release();
    return STATUS_DEVICE_NOT_CONNECTED;
  }
  NTSTATUS status = ResetPipes(usb);
  usb->Release();
  // Resubmission is scheduled from two frames past the current frame. The loop stops at the first
  // URB that fails.
  m_NextStartFrame = GetCurrentFrame() + kRecoveryLeadFrames;
  for (ULONG i = 0; i < kRecoveryUrbs && NT_SUCCESS(status); ++i) {
    status = SendStreamUrb();
  }
  HalTraceInfo("CUSBStream20Render::RecoverStream interface %u: 0x%08X", m_EngineId, status);
  return CountsAsSubmitted(status) ? STATUS_SUCCESS : status;
}

// ---------------------------------------------------------------------------------------------
// Capture

CUSBStream20Capture::CUSBStream20Capture(PUNKNOWN Outer, ULONG InterfaceNumber, ULONG ClockSourceId)
    : CUSBStream20Base(Outer, InterfaceNumber, ClockSourceId) {
  m_RingTag = kTagUs20;
}

// The qualified call reaches the UAC1 delivery directly. An unqualified DeliverData would dispatch
// to this class's override, which calls this method again.
void CUSBStream20Capture::DeliverCaptureData(UrbContext* Context) { CUSBStream10Capture::DeliverData(Context); }
