// UAC1 stream arithmetic; non-paged, called at DISPATCH_LEVEL.
#include "uac1/Uac1StreamPacing.h"

namespace {

constexpr LONG kFeedbackWindowHz = 1000;

// received 16.16 value, exact value (44.1, 43.6, 44.6, 88.2 ... samples per frame)
constexpr FeedbackFix kFeedbackFixes[] = {
    {0x2C1900, 0x2C199A}, {0x2B9900, 0x2B99A0}, {0x2C9900, 0x2C99A0}, {0x583300, 0x583338}, {0x57B300, 0x57B338},
    {0x58B300, 0x58B338}, {0xB06600, 0xB06668}, {0xAFE600, 0xAFE668}, {0xB0E600, 0xB0E668},
};

}  // namespace

void Uac1RenderPacer::Open(ULONG SampleRate, ULONG Packets) {
  PacketsPerFrame = Packets == 0 ? 1 : Packets;
  // The quotient is truncated, so the remainder is spread out later by `NextPacketFrames`. For
  // example, 44100 Hz at 1 packet per frame gives 44.
  SamplesPerPacket = SampleRate / (PacketsPerFrame * 1000);
  EstimatedRate = SampleRate;
  RateAccumulator = 0;
}

ULONG Uac1RenderPacer::NextPacketFrames() {
  const LONG packetsPerSecond = LONG(PacketsPerFrame * 1000);
  // Each packet adds the rate's excess over the whole-sample base. When the accumulator reaches ±1
  // packet-per-second worth, one frame is added or removed. At 44100 Hz, the excess is 100 per
  // packet, so every tenth packet carries 45 frames: 441 frames per 10 ms.
  RateAccumulator += LONG(EstimatedRate) - LONG(PacketsPerFrame * 1000 * SamplesPerPacket);
  const LONG adjustment = RateAccumulator / packetsPerSecond;
  RateAccumulator -= adjustment * packetsPerSecond;
  const LONG frames = LONG(SamplesPerPacket) + adjustment;
  // A rate estimate far enough below the base can make the count negative, so it is clamped to 0.
  return frames > 0 ? ULONG(frames) : 0;
}

ULONG Uac1RenderPacer::BufferFramesPerMs(ULONG SampleRate, ULONG Packets) {
  const ULONG p = Packets == 0 ? 1 : Packets;
  const ULONG f = SampleRate / 1000;
  // The frames per millisecond are rounded down to a multiple of the packet count, then one
  // packet's worth is added. For example, 44100 Hz at 1 packet gives 45, and 48000 Hz at 8 packets
  // gives 56.
  return f - (f % p) + p;
}

ULONG Uac1RenderPacer::HighestRate(ULONG SampleRate, ULONG Packets) {
  return BufferFramesPerMs(SampleRate, Packets) * 1000;
}

ULONGLONG Uac1RenderPacer::LargestPacketFrames(ULONG SampleRate, ULONG Packets, BOOLEAN Feedback) {
  const ULONGLONG packetsPerSecond = ULONGLONG(Packets == 0 ? 1 : Packets) * 1000;
  // With feedback, the result is the truncated quotient plus one (48000 Hz at 1 packet gives 49).
  // Without feedback, it is the ceiling (48000 gives 48, 44100 gives 45).
  return Feedback ? SampleRate / packetsPerSecond + 1 : (SampleRate + packetsPerSecond - 1) / packetsPerSecond;
}

ULONG Uac1FeedbackValue(const UCHAR* Bytes) {
  // Three little-endian bytes are multiplied by 4, a two-bit left shift, into the 16.16 form the
  // fix table is keyed on.
  const ULONG value = (ULONG(Bytes[0]) | (ULONG(Bytes[1]) << 8) | (ULONG(Bytes[2]) << 16)) * 4;
  return ReplaceTruncatedFeedback(value, kFeedbackFixes, ARRAYSIZE(kFeedbackFixes));
}

ULONG ReplaceTruncatedFeedback(ULONG Value, const FeedbackFix* Fixes, ULONG Count) {
  for (ULONG i = 0; i < Count; ++i) {
    // Only an exact match is replaced. Any other value passes through unchanged.
    if (Fixes[i].Received == Value) {
      return Fixes[i].Exact;
    }
  }
  return Value;
}

Uac1FeedbackAverage::Uac1FeedbackAverage(ULONG NominalRate, ULONG PacketsPerFrame, ULONG ValueBytes,
                                         FeedbackDecoder Decoder)
    : m_Nominal(NominalRate),
      m_PacketsPerSecond(ULONGLONG(PacketsPerFrame == 0 ? 1 : PacketsPerFrame) * 1000),
      m_ValueBytes(ValueBytes),
      m_Decoder(Decoder),
      m_Highest(Uac1RenderPacer::HighestRate(NominalRate, PacketsPerFrame)) {}

void Uac1FeedbackAverage::Add(const Uac1FeedbackPacket& Packet) {
  if (Packet.Length < m_ValueBytes) {
    return;
  }
  const ULONG value = m_Decoder(Packet.Bytes);
  // The 16.16 samples per packet are scaled to samples per second, with the fraction and the
  // integer part handled separately. For example, `0x2C8000` (44.5) at 1000 packets per second
  // gives 500 + 44000 = 44500.
  const ULONGLONG rate =
      ((ULONGLONG(value & 0xFFFF) * m_PacketsPerSecond) >> 16) + ULONGLONG(value >> 16) * m_PacketsPerSecond;
  const LONGLONG distance = LONGLONG(m_Nominal) - LONGLONG(rate);
  // Readings more than 1000 Hz from nominal are dropped. In the example, 44500 against 44100 is
  // kept.
  if (distance >= -kFeedbackWindowHz && distance <= kFeedbackWindowHz) {
    m_Sum += rate;
    ++m_Accepted;
  }
}

ULONG Uac1FeedbackAverage::Result(ULONG Current) const {
  // With no accepted reading, the caller's current rate is kept unchanged.
  if (m_Accepted == 0) {
    return Current;
  }
  const ULONG mean = Mean();
  // The result is capped at `HighestRate`, the rate the render buffer sizing can carry.
  return mean > m_Highest ? m_Highest : mean;
}

ULONG Uac1EvaluateFeedback(const Uac1FeedbackPacket* Packets, ULONG Count, ULONG NominalRate, ULONG PacketsPerFrame,
                           ULONG Current) {
  Uac1FeedbackAverage average(NominalRate, PacketsPerFrame);
  for (ULONG i = 0; i < Count; ++i) {
    average.Add(Packets[i]);
  }
  return average.Result(Current);
}

ULONG CUac1CaptureRing::RequiredSize(ULONG AvgBytesPerSec, ULONG BlockAlign, ULONG PacketsPerUrb,
                                     ULONG MaxFramesPerPacket) {
  if (BlockAlign == 0) {
    return 0;
  }
  // The ring holds about 40 ms of audio, rounded up to whole frames. It is raised to one URB's
  // worth plus one frame if that is larger. For example, 192000 B/s with `BlockAlign` 4 gives 7680
  // bytes.
  ULONGLONG ring = AvgBytesPerSec / 25;
  ring = (ring + BlockAlign - 1) / BlockAlign * BlockAlign;
  const ULONGLONG urb = ULONGLONG(BlockAlign) * MaxFramesPerPacket * PacketsPerUrb + BlockAlign;
  if (ring < urb) {
    ring = urb;
  }
  // A zero return means either no valid size (`BlockAlign` 0) or a size over 32 bits.
  return ring > 0xFFFFFFFFull ? 0 : ULONG(ring);
}

void CUac1CaptureRing::Attach(UCHAR* Buffer, ULONG Size) {
  m_Buffer = Buffer;
  m_Size = Buffer != nullptr ? Size : 0;
  Reset();
}

// `Write` advances only the write offset, so it does not consult the read offset.
void CUac1CaptureRing::Write(const UCHAR* Bytes, ULONG Length) {
  if (m_Size == 0) {
    return;
  }
  while (Length > 0) {
    ULONG chunk = m_Size - m_Write;
    if (chunk > Length) {
      chunk = Length;
    }
    RtlCopyMemory(m_Buffer + m_Write, Bytes, chunk);
    Bytes += chunk;
    m_Write = (m_Write + chunk) % m_Size;
    Length -= chunk;
  }
}

ULONG CUac1CaptureRing::TakeWholeFrames(ULONG BlockAlign, UCHAR* Scratch, ULONG ScratchLength, const UCHAR** Data) {
  *Data = nullptr;
  if (BlockAlign == 0 || m_Size == 0) {
    return 0;
  }
  ULONG whole = Available() / BlockAlign * BlockAlign;
  if (whole == 0) {
    return 0;
  }
  // When the whole frames lie contiguously before the end, the ring memory is returned directly
  // without a copy.
  if (whole <= m_Size - m_Read) {
    *Data = m_Buffer + m_Read;
    return whole;
  }
  const ULONG limit = ScratchLength / BlockAlign * BlockAlign;
  if (whole > limit) {
    whole = limit;
  }
  // A wrapped span is copied in two parts, limited to whole frames that fit in `Scratch`. For
  // example, size 16, read 12, and 8 bytes wanted gives 4 bytes from the end, then 4 from the
  // start.
  const ULONG first = m_Size - m_Read < whole ? m_Size - m_Read : whole;
  RtlCopyMemory(Scratch, m_Buffer + m_Read, first);
  RtlCopyMemory(Scratch + first, m_Buffer, whole - first);
  *Data = Scratch;
  return whole;
}

void CUac1CaptureRing::Consume(ULONG Length) {
  if (m_Size != 0) {
    // The sum is widened to 64 bits so that a large `Length` cannot overflow before the modulo.
    // Callers consume what `TakeWholeFrames` returned.
    m_Read = ULONG((ULONGLONG(m_Read) + Length) % m_Size);
  }
}
