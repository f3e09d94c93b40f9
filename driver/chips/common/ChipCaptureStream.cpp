// The received-data step of the chip capture streams, at DISPATCH_LEVEL.
#include "chips/common/ChipCaptureStream.h"

#include "common/HalTrace.h"

CUSBChipCapture10::CUSBChipCapture10(PUNKNOWN Outer, ULONG InterfaceNumber, const char* Name)
    : CUSBStream10Capture(Outer, InterfaceNumber), m_Name(Name) {
  KeInitializeSpinLock(&m_ReceiveLock);
}

void CUSBChipCapture10::GatherPackets(const UrbContext* Context, ULONG BlockAlign) {
  const auto& iso = Context->Urb->UrbIsochronousTransfer;
  const ULONG packetBytes = BlockAlign * m_MaxFramesPerPacket;
  const ULONG slots = m_UrbLengthMs * m_PacketsPerFrame;
  const ULONG packets = iso.NumberOfPackets < slots ? iso.NumberOfPackets : slots;
  const auto* buffer = static_cast<const UCHAR*>(Context->Buffer);
  for (ULONG i = 0; i < packets; ++i) {
    const ULONG offset = i * packetBytes;
    // As the class streams: an empty packet adds nothing to the client's position.
    ULONG length = iso.IsoPacket[i].Length;
    if (length % BlockAlign != 0) {
      HalTraceInfo("%s::UrbCompletion packet %u of %u bytes is not whole frames", m_Name, i, length);
    }
    // Taken as sent, but never read past the URB's own buffer.
    if (length > m_BufferBytes - offset) {
      length = m_BufferBytes - offset;
    }
    m_Ring.Write(buffer + offset, length);
  }
}

void CUSBChipCapture10::DeliverData(UrbContext* Context) {
  KLOCK_QUEUE_HANDLE handle;
  KeAcquireInStackQueuedSpinLock(&m_ReceiveLock, &handle);
  const ULONG blockAlign = m_CurrentFormat.Format.nBlockAlign;
  GatherPackets(Context, blockAlign);
  const ULONG available = m_Ring.Available();
  if (available % blockAlign != 0) {
    HalTraceInfo("%s::UrbCompletion %u bytes waiting are not whole frames", m_Name, available);
  }
  DeliverWholeFrames(Context, blockAlign);
  KeReleaseInStackQueuedSpinLock(&handle);
}
