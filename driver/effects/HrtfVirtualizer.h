// HrtfVirtualizer: renders a 7.1 stream binaurally for headphones. The seven main channels sit
// at fixed directions (-30, 30, 0, -150, 150, -100, 100 degrees), each filtered by the
// head-related pair of the stream rate (44100 or 48000 Hz) and weighted by a linear distance
// gain; the LFE goes to both ears. The output is not limited: the owner's limiter does that.
//
// A plain object in the owner's zero-filled non-paged memory; the owner serialises every call.
// Allocate and Free run at PASSIVE_LEVEL; the rest may run at DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include "effects/HrtfEngine.h"

class HrtfVirtualizer {
 public:
  static constexpr ULONG kChannels = 8;

  static HrtfVirtualizer* Construct(void* memory);
  // The engine (tag "HRTF") and its work area; false when either cannot be had.
  bool Allocate();
  void Free();

  // Takes the filters of the rate for every channel; at a rate without tables the filters
  // stay as they are. Histories carry on.
  void SetSampleRate(ULONG sampleRate);
  // Azimuth wrapped into -180..180, elevation clamped to -90..90; the gain is 30 / distance up
  // to 6.31. A negative or NaN distance, or a NaN angle, changes nothing.
  void SetChannelDirection(ULONG channel, float azimuth, float elevation, float distance);
  // channels: 8 planar buffers in wave 7.1 order, rendered in place in steps of 64 frames.
  void Process(float* const* channels, void* unused, ULONG frames);
  void Reset();

 private:
  HrtfVirtualizer() = default;

  float m_ReferenceDistance = 30.0f;
  ULONG m_SampleRate = 48000;
  HrtfEngine* m_Engine = nullptr;
  LONG m_Azimuth[kChannels] = {-30, 30, 0, 0, -150, 150, -100, 100};
};

// The direction a filter pair is looked up for: elevation to multiples of 6 degrees, azimuth
// to a grid of 3, 6 or 12 degrees that widens with the elevation.
void QuantizeDirection(float azimuth, float elevation, LONG* quantizedAzimuth, LONG* quantizedElevation);

// The filter pair of a channel: ear 1 is output 0 (left), ear 2 output 1. False unless the
// rate has tables and the channel is at most 7.
struct HrtfEarFilters {
  const SHORT* taps[2];
  ULONG delay[2];
};
bool HrtfFilterLookup(ULONG channel, ULONG sampleRate, float azimuth, float elevation, HrtfEarFilters* filters);
