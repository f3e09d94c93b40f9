// Format lists of UAC1 streaming interfaces. Runs at PASSIVE_LEVEL during parsing.
#include "uac1/Uac1FormatList.h"

namespace {

// These are the rates a continuous range is narrowed to, in ascending order, and that order is the
// order in which they are published.
constexpr ULONG kStandardRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000};
// A continuous range with a bound above this value is refused, not clipped.
constexpr ULONG kHighestContinuousBound = 96000;

// direction, channels, mask
struct ChannelMaskRow {
  ULONG Direction;
  ULONG Channels;
  ULONG Mask;
};
// Lookup is by exact direction and channel count, so a pair not listed here (for example render
// with three channels) gets mask 0 from Uac1ChannelMask.
constexpr ChannelMaskRow kChannelMasks[] = {
    {kEngineDirectionRender, 1, 0x4},  {kEngineDirectionRender, 2, 0x3},   {kEngineDirectionRender, 4, 0x33},
    {kEngineDirectionRender, 6, 0x3F}, {kEngineDirectionRender, 8, 0x63F}, {kEngineDirectionCapture, 1, 0x4},
    {kEngineDirectionCapture, 2, 0x3},
};

}  // namespace

ULONG Uac1ChannelMask(ULONG Direction, ULONG Channels) {
  for (const ChannelMaskRow& row : kChannelMasks) {
    if (row.Direction == Direction && row.Channels == Channels) {
      return row.Mask;
    }
  }
  return 0;
}

// DiscreteAsTable is FALSE, so a discrete list publishes the descriptor's own rates.
const Uac1RateTable kUac1StandardRates = {kStandardRates, ULONG(sizeof(kStandardRates) / sizeof(kStandardRates[0])),
                                          kHighestContinuousBound, FALSE};

// Count is zeroed first, so a refused range leaves an empty list. Table.Count must not exceed the
// 255 slots of Rates.
NTSTATUS Uac1FormatRates(const UsbDescriptorView& FormatType, Uac1RateList* Rates, const Uac1RateTable& Table) {
  const Uac1FormatTypeDescriptor format(FormatType);
  Rates->Count = 0;
  // A bSamFreqType of 0 marks a continuous range, with its bounds in tSamFreq(0) and tSamFreq(1).
  // Any other value is the number of discrete rates, at most 255 because it is one byte, which
  // fits Rates.
  if (format.bSamFreqType != 0 && Table.DiscreteAsTable) {
    RtlCopyMemory(Rates->Rates, Table.Rates, Table.Count * sizeof(ULONG));
    Rates->Count = Table.Count;
    return STATUS_SUCCESS;
  }
  if (format.bSamFreqType != 0) {
    for (ULONG i = 0; i < format.bSamFreqType; ++i) {
      Rates->Rates[Rates->Count++] = format.tSamFreq(i);
    }
    return STATUS_SUCCESS;
  }
  ULONG lower = format.tSamFreq(0);
  ULONG upper = format.tSamFreq(1);
  // Both bounds are checked before any swap, so either one above the bound refuses the descriptor.
  // Example: 44100 to 192000 with the standard table gives STATUS_INVALID_PARAMETER.
  if (lower > Table.HighestBound || upper > Table.HighestBound) {
    return STATUS_INVALID_PARAMETER;
  }
  // A reversed range is accepted. Example: 48000 to 32000 is read as 32000 to 48000 and publishes
  // 32000, 44100 and 48000.
  if (lower > upper) {
    const ULONG swap = lower;
    lower = upper;
    upper = swap;
  }
  // A range that holds no table rate, for example 9000 to 10000, succeeds with an empty list, so
  // no record is published.
  for (ULONG i = 0; i < Table.Count; ++i) {
    if (Table.Rates[i] >= lower && Table.Rates[i] <= upper) {
      Rates->Rates[Rates->Count++] = Table.Rates[i];
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS Uac1PublishFormats(const UsbDescriptorView& FormatType, USHORT FormatTag, ULONG ChannelMask,
                            Uac1FormatSink& Sink, const Uac1RateTable& RateTable) {
  PAGED_CODE();
  const Uac1FormatTypeDescriptor format(FormatType);
  const ULONG channels = format.bNrChannels;
  const ULONG subframe = format.bSubframeSize;

  // The one format check of both classes, on what the tag names; each kind's published sub-formats.
  const ULONG declared = StreamFormatBitsOfTag(format.bFormatType, FormatTag);
  const StreamSampleKind kind = StreamSampleKindOf(format.bFormatType, declared, subframe, format.bBitResolution);
  // Returning success here publishes nothing without failing the interface.
  if (!StreamFormatIsCarried(format.bFormatType, kind, channels, subframe, format.bBitResolution)) {
    return STATUS_SUCCESS;  // nothing the driver streams: the setting offers no format
  }
  Uac1SubFormat subFormats[2];
  ULONG subFormatCount = 0;
  // An IEC 61937 stream publishes one sub-format for each compressed kind its tag declares, up to
  // two. Any other carried kind publishes exactly one.
  if (kind == StreamSampleKind::Iec61937) {
    if ((declared & kStreamFormatIec61937Ac3) != 0) {
      subFormats[subFormatCount++] = Uac1SubFormat::Iec61937DolbyDigital;
    }
    if ((declared & kStreamFormatIec61937Wma) != 0) {
      subFormats[subFormatCount++] = Uac1SubFormat::Iec61937Wma;
    }
  } else {
    subFormats[subFormatCount++] = kind == StreamSampleKind::IeeeFloat ? Uac1SubFormat::IeeeFloat : Uac1SubFormat::Pcm;
  }
  const ULONG resolution = format.bBitResolution;

  Uac1RateList rates;
  NTSTATUS status = Uac1FormatRates(FormatType, &rates, RateTable);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  Uac1FormatRecord record{};
  record.Channels = USHORT(channels);
  // Example: two channels, a 3-byte subframe and 24-bit resolution give BitsPerSample 24,
  // ValidBitsPerSample 24 and BlockAlign 6.
  record.BitsPerSample = USHORT(subframe * 8);
  record.ValidBitsPerSample = USHORT(resolution);
  record.BlockAlign = USHORT(channels * subframe);
  record.ChannelMask = ChannelMask;
  // Records go out rate by rate, each rate once per sub-format. The first sink failure stops the
  // loop and is returned, and records already added stay with the sink.
  for (ULONG i = 0; i < rates.Count; ++i) {
    if (rates.Rates[i] == 0) {
      continue;
    }
    record.SampleRate = rates.Rates[i];
    for (ULONG s = 0; s < subFormatCount; ++s) {
      record.SubFormat = subFormats[s];
      status = Sink.AddFormat(record);
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
  }
  return STATUS_SUCCESS;
}
