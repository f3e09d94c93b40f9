// The HRTF virtualizer's head-related filter pairs, one table per sample rate.
#pragma once

#include <wdm.h>

constexpr ULONG kHrtfTaps = 25;

// One measured direction: set B (delay 0) is the ear nearer the source, set A with its delay
// the farther one. Taps are Q15.
struct HrtfFilterRecord {
  USHORT azimuth;    // degrees, informational
  USHORT elevation;  // informational
  USHORT delayA;     // samples
  USHORT delayB;
  SHORT tapsA[kHrtfTaps];
  SHORT tapsB[kHrtfTaps];
};
static_assert(sizeof(HrtfFilterRecord) == 108, "records are 108 bytes");

// Record of a wave 7.1 channel (0..7) at 44100 or 48000 Hz; null for any other rate or channel.
const HrtfFilterRecord* HrtfFilterRecordFor(ULONG sampleRate, ULONG channel);
