// The capture streams of the 4M31, 5H83, 094V1 and 5H84 chip HALs: the UAC1 capture stream
// with its own treatment of received packets. A packet the device did not send becomes a whole
// packet of silence, and a received packet is taken as long as the device sent it.
// IRQL: the received-data step runs in the URB completion at DISPATCH_LEVEL under the stream's
// receive lock, which nothing else takes; EngineLock under it in ProcessLocked.
#pragma once

#include "uac1/USBStream10.h"

class CUSBChipCapture10 : public CUSBStream10Capture {
 public:
  CUSBChipCapture10(PUNKNOWN Outer, ULONG InterfaceNumber, const char* Name);

 protected:
  void DeliverData(UrbContext* Context) override;

 private:
  void GatherPackets(const UrbContext* Context, ULONG BlockAlign);

  const char* m_Name;
  KSPIN_LOCK m_ReceiveLock = 0;
};

struct ChipCaptureTraits {
  const char* Name;
};

template <const ChipCaptureTraits& Traits>
class CChipCaptureStream : public CUSBChipCapture10 {
 public:
  CChipCaptureStream(PUNKNOWN Outer, ULONG InterfaceNumber) : CUSBChipCapture10(Outer, InterfaceNumber, Traits.Name) {}
};

inline constexpr ChipCaptureTraits kChipCapture4M31 = {"CUSB4M31Capture"};
inline constexpr ChipCaptureTraits kChipCapture5H83 = {"CUSB5H83Capture"};
inline constexpr ChipCaptureTraits kChipCapture094V1 = {"CUSB094V1Capture"};
inline constexpr ChipCaptureTraits kChipCapture5H84 = {"CUSB5H84Capture"};

using CUSB4M31Capture = CChipCaptureStream<kChipCapture4M31>;
using CUSB5H83Capture = CChipCaptureStream<kChipCapture5H83>;
using CUSB094V1Capture = CChipCaptureStream<kChipCapture094V1>;
using CUSB5H84Capture = CChipCaptureStream<kChipCapture5H84>;
