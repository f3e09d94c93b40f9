// The arithmetic of UAC1 isochronous streams, apart from the URBs that carry it: render packet
// sizing from the device's measured rate, explicit-feedback evaluation, and the capture ring.
// Everything here runs at DISPATCH_LEVEL under the owning stream's locks and never allocates.
#pragma once

#include <wdm.h>

// Render: spreads the estimated device rate over the packets so that every second carries
// exactly EstimatedRate frames.
struct Uac1RenderPacer {
  ULONG PacketsPerFrame;
  ULONG SamplesPerPacket;
  ULONG EstimatedRate;
  LONG RateAccumulator;

  void Open(ULONG SampleRate, ULONG Packets);
  ULONG NextPacketFrames();

  // Frames per millisecond the render transfer buffer holds: F - F mod P + P.
  static ULONG BufferFramesPerMs(ULONG SampleRate, ULONG Packets);
  // The highest rate whose packets still fit that buffer.
  static ULONG HighestRate(ULONG SampleRate, ULONG Packets);
  // The most frames one packet carries at SampleRate: the nominal share rounded up or, where
  // feedback can raise the rate to HighestRate, the whole share and one frame more.
  static ULONGLONG LargestPacketFrames(ULONG SampleRate, ULONG Packets, BOOLEAN Feedback);
};

// Explicit feedback: one value per packet of the feedback URB.
struct Uac1FeedbackPacket {
  const UCHAR* Bytes;
  ULONG Length;  // bytes the device actually sent in this packet
};

// Devices truncate the fraction of common rates; each such value has its exact counterpart.
struct FeedbackFix {
  ULONG Received;
  ULONG Exact;
};
ULONG ReplaceTruncatedFeedback(ULONG Value, const FeedbackFix* Fixes, ULONG Count);

// Turns one feedback value into 16.16 samples per packet interval.
using FeedbackDecoder = ULONG (*)(const UCHAR* Bytes);

// 16.16 samples per frame for one 3-byte (10.14) feedback packet, with the truncated values of
// common devices replaced by their exact counterparts.
ULONG Uac1FeedbackValue(const UCHAR* Bytes);

// The rate estimate from one feedback URB: the mean of the values within 1000 Hz of the
// nominal rate, at most HighestRate; Current when no value is usable.
class Uac1FeedbackAverage {
 public:
  Uac1FeedbackAverage(ULONG NominalRate, ULONG PacketsPerFrame, ULONG ValueBytes = 3,
                      FeedbackDecoder Decoder = Uac1FeedbackValue);
  void Add(const Uac1FeedbackPacket& Packet);
  ULONG Result(ULONG Current) const;

  BOOLEAN Accepted() const { return m_Accepted != 0; }
  // The mean of the accepted rates, before the clamp; meaningful once Accepted.
  ULONG Mean() const { return m_Accepted == 0 ? 0 : ULONG(m_Sum / m_Accepted); }
  ULONG Highest() const { return m_Highest; }

 private:
  ULONG m_Nominal;
  ULONGLONG m_PacketsPerSecond;
  ULONG m_ValueBytes;
  FeedbackDecoder m_Decoder;
  ULONGLONG m_Sum = 0;
  ULONG m_Accepted = 0;
  ULONG m_Highest;
};

ULONG Uac1EvaluateFeedback(const Uac1FeedbackPacket* Packets, ULONG Count, ULONG NominalRate, ULONG PacketsPerFrame,
                           ULONG Current);

// Capture: the bytes of completed packets gathered into whole frames.
class CUac1CaptureRing {
 public:
  // Bytes the ring needs: 40 ms of audio in whole frames, and never less than one URB's worth
  // of packets plus a frame for a partial leftover.
  static ULONG RequiredSize(ULONG AvgBytesPerSec, ULONG BlockAlign, ULONG PacketsPerUrb, ULONG MaxFramesPerPacket);

  void Attach(UCHAR* Buffer, ULONG Size);
  void Reset() { m_Read = m_Write = 0; }

  void Write(const UCHAR* Bytes, ULONG Length);

  // Whole frames ready to deliver. When they wrap, at most ScratchLength bytes are copied into
  // Scratch so they are contiguous; otherwise they are handed out in place.
  ULONG TakeWholeFrames(ULONG BlockAlign, UCHAR* Scratch, ULONG ScratchLength, const UCHAR** Data);
  void Consume(ULONG Length);

  ULONG Available() const { return m_Size == 0 ? 0 : (m_Size - m_Read + m_Write) % m_Size; }

 private:
  UCHAR* m_Buffer = nullptr;
  ULONG m_Size = 0;
  ULONG m_Read = 0;
  ULONG m_Write = 0;
};
