// The records of the private ASIO interface: the per-handle client, the per-engine stream slot
// with its ring, the ring header shared with user mode and the channel-information record.
#pragma once

#include <portcls.h>

#include "interfaces/StreamEngineInterface.h"

constexpr ULONG kAsioModePcm = 0;
constexpr ULONG kAsioModeDsd = 1;
constexpr ULONG kAsioSampleTypeDsd = 33;
constexpr ULONG kAsioDsdMinimumRate = 2822400;  // 64 x 44100
constexpr ULONG kAsioDefaultSampleType = 16;
constexpr ULONG kAsioDefaultLatencyIndex = 4;
constexpr ULONG kAsioDefaultSampleRate = 48000;

// {00000D8C-0000-0010-8000-00AA00389B71}
inline constexpr GUID AsioDsdSubFormat = {0x00000D8C, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71}};

// One open of the ASIO interface.
struct CAsioClient {
  LIST_ENTRY Links;
  PFILE_OBJECT File;
  PKEVENT NotifyEvent;
  PKEVENT BufferSwitchEvent;  // set while started
  LONG LatencyIndex;
  LONG SampleRate;
  ULONG Mode;
  ULONG BuffersCreated;
};

// The first 40 bytes of every ring, read by user mode through its mapping. The kernel only
// writes it: its own copies live in AsioStreamSlot.
struct AsioRingHeader {
  ULONG Active;
  ULONG IsInput;
  ULONG Channels;
  ULONG FirstChannel;
  ULONG Size;
  ULONG Position;
  ULONG StartPosition;
  ULONG InFlight;
  ULONG Signal;
  ULONG Switches;
};
static_assert(sizeof(AsioRingHeader) == 40);

// One stream engine's ring: the allocation, its user mapping and the stream client, and the
// authoritative values that the header publishes.
struct AsioStreamSlot {
  PUCHAR Ring;
  ULONGLONG UserAddress;
  PMDL Mdl;
  StreamClientRecord* StreamClient;
  AsioRingHeader State;
};

// The published channel-information record of GetChannelInfo.
struct AsioChannelInfo {
  LONG Channel;
  LONG IsInput;
  LONG IsActive;
  LONG Group;
  LONG SampleType;
  CHAR Name[32];
};
static_assert(sizeof(AsioChannelInfo) == 52);

// The input of CreateBuffers: a header, then n entries.
struct AsioCreateBuffersHeader {
  ULONG Reserved;
  ULONG EntryCount;
  ULONG BufferLength;
};
struct AsioBufferEntry {
  ULONG IsInput;
  ULONG Channel;
};
static_assert(sizeof(AsioCreateBuffersHeader) == 12 && sizeof(AsioBufferEntry) == 8);
