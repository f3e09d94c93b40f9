// HrtfEngine: the work of the HRTF virtualizer. Every main channel is filtered by a 25-tap
// pair (one per ear), delayed per ear, weighted and summed into a stereo pair; the LFE
// (channel 3) is added to both ears at half level. Blocks are at most 64 frames.
//
// Constructed in zero-filled non-paged memory (tag "HRTF"); Init takes one work area (tag
// "RP3D") at PASSIVE_LEVEL. SetDirection and Process run at DISPATCH_LEVEL under the owner's
// lock and allocate nothing.
#pragma once

#include <wdm.h>

#include "effects/HrtfFilter_tables.h"

class HrtfEngine {
 public:
  static constexpr ULONG kMaxChannels = 8;
  static constexpr ULONG kLfe = 3;
  static constexpr ULONG kBlockFrames = 64;
  static constexpr ULONG kDelayHistory = 40;

  static HrtfEngine* Construct(void* memory);
  // The work area for channels channels (at most 8), cleared; false without memory.
  bool Init(ULONG channels);
  void Release();

  // The filters (not for the LFE), delays and gain of one channel.
  void SetDirection(ULONG channel, float azimuth, float elevation, float gain, const SHORT* ear1Taps, ULONG ear1Delay,
                    const SHORT* ear2Taps, ULONG ear2Delay);
  // In and out hold the channels; n at most 64. Outputs 0 and 1 carry the ears, channel 3 keeps
  // the LFE and the other channels are cleared.
  void Process(float* const* in, float* const* out, ULONG frames);
  // The histories carry on across a reset.
  void Reset() {}

 private:
  struct ChannelWork {
    float filter[2][kHrtfTaps];
    float input[kHrtfTaps + kBlockFrames];
    float filtered[2][kDelayHistory + kBlockFrames];
  };
  struct ChannelSetting {
    UCHAR delay[2];
    float azimuth;
    float elevation;
    float gain;
    LONG gainSteps;  // gain in 1/1024
  };

  HrtfEngine() = default;
  void FilterChannels(float* const* in, ULONG frames);
  void MixToStereo(float* const* in, float* const* out, ULONG frames);

  ULONG m_Channels = 0;
  ChannelSetting m_Setting[kMaxChannels] = {};
  LONG m_LfeGainSteps = 0;
  ChannelWork* m_Work = nullptr;
};
