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
};

// Explicit feedback: 3-byte 10.14 samples-per-frame values, one per packet.
struct Uac1FeedbackPacket {
    const UCHAR* Bytes;
    ULONG Length;  // bytes the device actually sent in this packet
};

// The rate estimate from one feedback URB: the mean of the values within 1000 Hz of the
// nominal rate, at most HighestRate; Current when no value is usable.
class Uac1FeedbackAverage {
public:
    Uac1FeedbackAverage(ULONG NominalRate, ULONG PacketsPerFrame);
    void Add(const Uac1FeedbackPacket& Packet);
    ULONG Result(ULONG Current) const;

private:
    ULONG m_Nominal;
    ULONGLONG m_PacketsPerSecond;
    ULONGLONG m_Sum = 0;
    ULONG m_Accepted = 0;
    ULONG m_Highest;
};

ULONG Uac1EvaluateFeedback(const Uac1FeedbackPacket* Packets, ULONG Count, ULONG NominalRate,
                           ULONG PacketsPerFrame, ULONG Current);

// 16.16 samples per frame for one feedback packet, with the truncated values of common
// devices replaced by their exact counterparts.
ULONG Uac1FeedbackValue(const UCHAR* Bytes);

// Capture: the bytes of completed packets gathered into whole frames.
class CUac1CaptureRing {
public:
    // Bytes the ring needs: 40 ms of audio in whole frames, and never less than one URB's worth
    // of packets (each the larger of its reserved area and a missing packet's silence) plus a
    // frame for a partial leftover.
    static ULONG RequiredSize(ULONG AvgBytesPerSec, ULONG BlockAlign, ULONG PacketsPerUrb,
                              ULONG MaxFramesPerPacket, ULONG SilenceFrames);

    void Attach(UCHAR* Buffer, ULONG Size);
    void Reset() { m_Read = m_Write = 0; }

    void Write(const UCHAR* Bytes, ULONG Length);
    void WriteSilence(ULONG Length);

    // Whole frames ready to deliver. When they wrap, at most ScratchLength bytes are copied into
    // Scratch so they are contiguous; otherwise they are handed out in place.
    ULONG TakeWholeFrames(ULONG BlockAlign, UCHAR* Scratch, ULONG ScratchLength, const UCHAR** Data);
    void Consume(ULONG Length);

    ULONG Available() const { return m_Size == 0 ? 0 : (m_Size - m_Read + m_Write) % m_Size; }

private:
    void Put(const UCHAR* Bytes, ULONG Length);

    UCHAR* m_Buffer = nullptr;
    ULONG m_Size = 0;
    ULONG m_Read = 0;
    ULONG m_Write = 0;
};
