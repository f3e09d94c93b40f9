/*
 * Answers the ASIO interface's questions from a stream engine's format list and fixed tables:
 * which sample types and channel counts the formats carry, whether a rate or mode can stream, and
 * which exact engine format a stream shape opens. Each engine query goes through AnyFormat, which
 * walks the formats in engine order and stops at the first one the visitor accepts. PCM formats
 * become sample types only through kAsioSampleTypes, matched on container and valid bits, and a
 * DSD format must use the 64-bit container. The remaining functions derive sizes from rate and
 * latency alone: buffer frames, buffer size limits, URB geometry and the 40 ms ring. Where a DSD
 * rate is compared with a format rate or sizes a ring, it is first divided by 64.
 */
#include "asio/AsioFormats.h"

#include <ksmedia.h>

namespace {

// code, container bits, valid bits, bytes per sample
constexpr AsioSampleType kAsioSampleTypes[] = {
    {16, 16, 16, 2}, {17, 24, 24, 3}, {18, 32, 32, 4}, {24, 32, 16, 4},
    {25, 32, 18, 4}, {26, 32, 20, 4}, {27, 32, 24, 4},
};

// milliseconds per latency index
constexpr ULONG kAsioLatencyTable[kAsioLatencyCount] = {4, 6, 8, 10, 20, 30, 40, 50};

// The order in which GetSampleTypes lists the types that formats can give.
constexpr ULONG kAsioReportedTypes[kAsioReportedTypeCount] = {16, 17, 24, 27, 18};

constexpr ULONG kDsdContainerBits = 64;
constexpr ULONG kDsdBytesPerSample = 8;
constexpr ULONG kRingMs = 40;

// Any mode other than DSD maps to the PCM subformat.
const GUID& SubFormatOfMode(ULONG mode) { return mode == kAsioModeDsd ? AsioDsdSubFormat : KSDATAFORMAT_SUBTYPE_PCM; }

// Walks the engine's formats; stops when the visitor returns true.
template <typename Visitor>
bool AnyFormat(StreamEngineBaseInterface* engine, Visitor visit) {
  // A format whose GetSupportFormat call fails is skipped. The result is true only if the visitor
  // accepted some format, so a visitor that always returns false visits every format.
  const ULONG count = engine->GetNumOfSupportFormat();
  for (ULONG i = 0; i < count; ++i) {
    WAVEFORMATEXTENSIBLE format = {};
    if (NT_SUCCESS(engine->GetSupportFormat(i, &format)) && visit(format)) return true;
  }
  return false;
}

bool HasSubFormat(const WAVEFORMATEXTENSIBLE& format, const GUID& subFormat) {
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && IsEqualGUID(format.SubFormat, subFormat);
}

// A DSD format the rings can stream: the 64-bit container FindAsioStreamFormat takes. Format
// records hold subframes of 1 to 4 bytes, so no device offers one yet and DSD is refused.
bool CarriesAsioDsd(const WAVEFORMATEXTENSIBLE& format) {
  return HasSubFormat(format, AsioDsdSubFormat) && format.Format.wBitsPerSample == kDsdContainerBits &&
         format.Samples.wValidBitsPerSample == kDsdContainerBits;
}

// The sample type of a PCM format, by its container and valid bits; null for a format no
// sample type carries (8-bit PCM, float), whose channels ASIO therefore neither counts nor opens.
const AsioSampleType* AsioSampleTypeOf(const WAVEFORMATEXTENSIBLE& format) {
  // Integer PCM only. The first row matching both bit counts wins, so a 32-bit container with 24
  // valid bits gives code 27, while 32 with 32 gives code 18.
  if (!HasSubFormat(format, KSDATAFORMAT_SUBTYPE_PCM)) return nullptr;
  for (const auto& row : kAsioSampleTypes) {
    if (row.ContainerBits == format.Format.wBitsPerSample && row.ValidBits == format.Samples.wValidBitsPerSample) {
      return &row;
    }
  }
  return nullptr;
}

// A format an ASIO stream of the mode can open.
bool CarriesAsioMode(const WAVEFORMATEXTENSIBLE& format, ULONG mode) {
  return mode == kAsioModeDsd ? CarriesAsioDsd(format) : AsioSampleTypeOf(format) != nullptr;
}

}  // namespace

// A linear search of the accepted codes. Any other code, the DSD sample type included, gives null.
const AsioSampleType* FindAsioSampleType(ULONG code) {
  for (const auto& row : kAsioSampleTypes) {
    if (row.Code == code) return &row;
  }
  return nullptr;
}

ULONG AsioBytesPerSample(ULONG mode, ULONG sampleType) {
  if (mode == kAsioModeDsd) return kDsdBytesPerSample;
  const AsioSampleType* row = FindAsioSampleType(sampleType);
  // An unknown PCM type falls back to the default type's size, so the result is never 0.
  return row != nullptr ? row->BytesPerSample : FindAsioSampleType(kAsioDefaultSampleType)->BytesPerSample;
}

ULONG AsioLatencyMs(ULONG index) {
  // An index past the table takes the default entry. For example, index 9 gives entry 4, which is
  // 20 ms.
  return kAsioLatencyTable[index < kAsioLatencyCount ? index : kAsioDefaultLatencyIndex];
}

void CopyAsioLatencyTable(ULONG* entries) {
  // entries must hold kAsioLatencyCount values.
  for (ULONG i = 0; i < kAsioLatencyCount; ++i) entries[i] = kAsioLatencyTable[i];
}

ULONG MaxAsioChannels(StreamEngineBaseInterface* engine, ULONG mode) {
  // This is the widest channel count among the formats that carry the mode, taken whatever their
  // rate. It is 0 when no format carries the mode.
  ULONG channels = 0;
  AnyFormat(engine, [&](const WAVEFORMATEXTENSIBLE& format) {
    if (CarriesAsioMode(format, mode) && format.Format.nChannels > channels) {
      channels = format.Format.nChannels;
    }
    return false;
  });
  return channels;
}

ULONG CollectAsioSampleTypes(StreamEngineBaseInterface* engine) {
  ULONG types = 0;
  AnyFormat(engine, [&](const WAVEFORMATEXTENSIBLE& format) {
    // Each carried type sets the bit of its place in the reported order. Formats of 16/16 and
    // 32/24 bits give codes 16 and 27, which are bits 0 and 3, so the mask is 0x9.
    const AsioSampleType* type = AsioSampleTypeOf(format);
    for (ULONG bit = 0; type != nullptr && bit < kAsioReportedTypeCount; ++bit) {
      if (kAsioReportedTypes[bit] == type->Code) types |= 1u << bit;
    }
    return false;
  });
  return types;
}

// bit must be below kAsioReportedTypeCount, because it indexes the table without a check.
ULONG AsioReportedType(ULONG bit) { return kAsioReportedTypes[bit]; }

// DSD counts only in a shape the rings can stream, so a host is refused at once rather than
// at CreateBuffers.
bool StreamSupportsAsioRate(StreamEngineBaseInterface* engine, ULONG mode, ULONG rate) {
  if (mode != kAsioModePcm && mode != kAsioModeDsd) return false;
  // A DSD rate of 2822400 is matched against formats of 44100 samples per second.
  const ULONG formatRate = mode == kAsioModeDsd ? rate / 64 : rate;
  return AnyFormat(engine, [&](const WAVEFORMATEXTENSIBLE& format) {
    return CarriesAsioMode(format, mode) && format.Format.nSamplesPerSec == formatRate;
  });
}

bool StreamSupportsAsioMode(StreamEngineBaseInterface* engine, ULONG mode) {
  // A mode other than PCM or DSD is refused before any format is read.
  if (mode != kAsioModePcm && mode != kAsioModeDsd) return false;
  return AnyFormat(engine, [&](const WAVEFORMATEXTENSIBLE& format) { return CarriesAsioMode(format, mode); });
}

NTSTATUS FindAsioStreamFormat(StreamEngineBaseInterface* engine, ULONG mode, ULONG sampleType, ULONG rate,
                              ULONG channels, WAVEFORMATEXTENSIBLE* format) {
  // In DSD mode the container and valid bits keep their 64-bit start values and the sample type is
  // ignored.
  ULONG wantedRate = rate;
  USHORT container = kDsdContainerBits;
  USHORT valid = kDsdContainerBits;
  if (mode == kAsioModeDsd) {
    wantedRate = rate / 64;
  } else {
    const AsioSampleType* row = FindAsioSampleType(sampleType);
    if (row == nullptr) return STATUS_NO_MATCH;
    container = row->ContainerBits;
    valid = row->ValidBits;
  }
  // Every field must match exactly, and the first matching format in engine order is copied out.
  // When nothing matches, *format is left untouched.
  const bool found = AnyFormat(engine, [&](const WAVEFORMATEXTENSIBLE& candidate) {
    if (!HasSubFormat(candidate, SubFormatOfMode(mode)) || candidate.Format.nChannels != channels ||
        candidate.Format.nSamplesPerSec != wantedRate || candidate.Format.wBitsPerSample != container ||
        candidate.Samples.wValidBitsPerSample != valid) {
      return false;
    }
    *format = candidate;
    return true;
  });
  return found ? STATUS_SUCCESS : STATUS_NO_MATCH;
}

// PCM at 44100 gives 44, because the fraction is dropped. DSD at 2822400 gives 44.
ULONG AsioUnitsPerMs(ULONG mode, ULONG rate) { return mode == kAsioModeDsd ? rate / 64000 : rate / 1000; }

AsioBufferFrames ComputeAsioBufferFrames(ULONG mode, ULONG rate, ULONG latencyMs) {
  ULONGLONG first = 0;
  ULONGLONG second = 0;
  if (mode != kAsioModeDsd) {
    // For PCM at 48000 with 10 ms, first is 480 and second is 960.
    first = static_cast<ULONGLONG>(rate / 1000) * latencyMs;
    second = 2 * first;
  } else if (rate < kAsioDsdMinimumRate) {
    // A DSD rate below the minimum uses fixed multipliers: 10 ms gives 28160 and 56320.
    first = static_cast<ULONGLONG>(latencyMs) * 2816;
    second = static_cast<ULONGLONG>(latencyMs) * 5632;
  } else if (rate % 44100 == 0) {
    // At 2822400 the factor is 64, so 10 ms gives 10 × 64 × 44 = 28160.
    first = static_cast<ULONGLONG>(latencyMs) * (rate / 44100) * 44;
    second = 2 * first;
  } else {
    // Any other DSD rate lands here, including one that is not a multiple of 48000, in which case
    // rate / 48000 truncates.
    first = static_cast<ULONGLONG>(latencyMs) * (rate / 48000) * 48;
    second = 2 * first;
  }
  return {static_cast<ULONG>(first), static_cast<ULONG>(second)};
}

NTSTATUS ComputeAsioBufferSizes(ULONG mode, ULONG rate, ULONG latencyIndex, AsioBufferSizes* sizes) {
  if (mode != kAsioModeDsd) {
    const ULONG perMs = rate / 1000;
    *sizes = {perMs * 4, perMs * 50, perMs * AsioLatencyMs(latencyIndex), 1};
    return STATUS_SUCCESS;
  }
  ULONG k = 0;
  ULONG factor = 0;
  // A rate that is a multiple of both 44100 and 48000 takes the 44100 branch because that test
  // comes first. A DSD rate below the minimum, or one that is a multiple of neither, is refused.
  if (rate >= kAsioDsdMinimumRate && rate % 44100 == 0) {
    k = rate / 44100;
    factor = 44;
  } else if (rate >= kAsioDsdMinimumRate && rate % 48000 == 0) {
    k = rate / 48000;
    factor = 48;
  } else {
    return STATUS_INVALID_PARAMETER;
  }
  // In DSD the preferred latency is never below index 1 (6 ms). At 2822400 with index 0, k is 64,
  // so the minimum and preferred sizes are both 16896, the maximum is 140800 and the granularity
  // is 64.
  const ULONG preferredIndex = latencyIndex < 1 ? 1 : latencyIndex;
  *sizes = {6 * k * factor, 50 * k * factor, AsioLatencyMs(preferredIndex) * k * factor, k};
  return STATUS_SUCCESS;
}

AsioUrbGeometry ComputeAsioUrbGeometry(ULONG bufferLength, ULONG unitsPerMs) {
  // t is the buffer length in milliseconds; a unit rate of 0 gives t = 0, which selects the
  // smallest geometry. For example, 480 frames at 48 per ms gives t = 10, which yields 2 ms URBs,
  // 5 of them, 4 in flight.
  const ULONG t = unitsPerMs != 0 ? bufferLength / unitsPerMs : 0;
  AsioUrbGeometry geometry;
  if (t < 2) {
    geometry = {1, 2, 0};
  } else if (t <= 7) {
    geometry = {1, t, 0};
  } else if (t <= 15) {
    geometry = {2, t / 2, 0};
  } else if (t <= 19) {
    geometry = {4, t / 4, 0};
  } else {
    geometry = {5, t / 5 < 5 ? t / 5 : 5, 0};
  }
  // Two URBs or fewer are all kept in flight; with more, one is held back.
  geometry.InFlight = geometry.Urbs <= 2 ? geometry.Urbs : geometry.Urbs - 1;
  return geometry;
}

ULONG AsioRingBytes(ULONG mode, ULONG rate, ULONG channels, ULONG bytesPerSample) {
  const ULONGLONG frameBytes = static_cast<ULONGLONG>(channels) * bytesPerSample;
  // With no channels or a zero sample size there is no ring.
  if (frameBytes == 0) return 0;
  const ULONGLONG framesPerSecond = mode == kAsioModeDsd ? rate / 64 : rate;
  const ULONGLONG bytes = frameBytes * framesPerSecond * kRingMs / 1000;
  // The length is rounded down to whole frames. The result is 0 when the ring plus its header
  // would not fit in a ULONG. For example, PCM at 48000 with 2 channels of 4 bytes gives 8 × 48000
  // × 40 / 1000 = 15360 bytes.
  const ULONGLONG rounded = bytes - bytes % frameBytes;
  return rounded <= MAXULONG - sizeof(AsioRingHeader) ? static_cast<ULONG>(rounded) : 0;
}
