// What the ASIO interface derives from the stream engines' formats and its own settings:
// sample types, channel counts, rate and mode support, buffer lengths and URB geometry.
// Pure functions; paged callers only (the formats are read at PASSIVE_LEVEL).
#pragma once

#include "asio/AsioRecords.h"

struct AsioSampleType {
  ULONG Code;
  USHORT ContainerBits;
  USHORT ValidBits;
  ULONG BytesPerSample;
};

// The row of an ASIO sample type code that the interface accepts (16, 17, 18, 24 to 27), or null.
const AsioSampleType* FindAsioSampleType(ULONG code);
// Bytes per sample of a channel frame: the sample type's, 8 in DSD mode.
ULONG AsioBytesPerSample(ULONG mode, ULONG sampleType);

constexpr ULONG kAsioLatencyCount = 8;
// Latency in ms of a table index; the default entry for an index outside the table.
ULONG AsioLatencyMs(ULONG index);
void CopyAsioLatencyTable(ULONG* entries);

ULONG MaxAsioChannels(StreamEngineBaseInterface* engine, ULONG mode);
// Bit k set: the engine's formats give the k-th type of the reported order 16, 17, 24, 27, 18.
ULONG CollectAsioSampleTypes(StreamEngineBaseInterface* engine);
constexpr ULONG kAsioReportedTypeCount = 5;
ULONG AsioReportedType(ULONG bit);
bool StreamSupportsAsioRate(StreamEngineBaseInterface* engine, ULONG mode, ULONG rate);
bool StreamSupportsAsioMode(StreamEngineBaseInterface* engine, ULONG mode);
// The engine format that an ASIO stream of that shape uses; STATUS_NO_MATCH when none.
NTSTATUS FindAsioStreamFormat(StreamEngineBaseInterface* engine, ULONG mode, ULONG sampleType, ULONG rate,
                              ULONG channels, WAVEFORMATEXTENSIBLE* format);

inline bool AsioModeAgreesWithRate(ULONG mode, ULONG rate) {
  return mode == kAsioModeDsd ? rate >= kAsioDsdMinimumRate : rate < kAsioDsdMinimumRate;
}
// Frames (PCM) or bytes of one channel (DSD) per millisecond; 0 for a rate below one unit.
ULONG AsioUnitsPerMs(ULONG mode, ULONG rate);

struct AsioBufferFrames {
  ULONG First;
  ULONG Second;
};
AsioBufferFrames ComputeAsioBufferFrames(ULONG mode, ULONG rate, ULONG latencyMs);

struct AsioBufferSizes {
  ULONG Minimum;
  ULONG Maximum;
  ULONG Preferred;
  ULONG Granularity;
};
NTSTATUS ComputeAsioBufferSizes(ULONG mode, ULONG rate, ULONG latencyIndex, AsioBufferSizes* sizes);

// URBs of 1, 2, 4 or 5 ms, two to six in flight, from the buffer length in units of AsioUnitsPerMs.
struct AsioUrbGeometry {
  ULONG UrbLengthMs;
  ULONG Urbs;
  ULONG InFlight;
};
AsioUrbGeometry ComputeAsioUrbGeometry(ULONG bufferLength, ULONG unitsPerMs);

// Data bytes of a ring of 40 ms for that many channels; 0 when nothing fits.
ULONG AsioRingBytes(ULONG mode, ULONG rate, ULONG channels, ULONG bytesPerSample);
