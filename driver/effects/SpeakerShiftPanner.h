// SpeakerShiftPanner: moves the seven main channels of a 7.1 stream to virtual positions (an
// angle around the listener and a distance), panning each with constant power between the two
// reference speakers that enclose its angle, scaled by an inverse-square distance gain; the
// LFE only takes the distance gain. A change is crossfaded over the next block.
//
// A plain object: the owner allocates it zero-filled in non-paged pool, constructs it in place
// and serialises every call; deleting it runs Free and returns its memory to the pool.
// Allocate runs at PASSIVE_LEVEL; the rest may run at DISPATCH_LEVEL and allocates nothing.
#pragma once

#include <wdm.h>

class SpeakerShiftPanner {
 public:
  static constexpr ULONG kChannels = 8;
  static constexpr ULONG kMainChannels = 7;
  static constexpr ULONG kLfe = 7;  // internal order: FL, FR, BL, BR, FC, SL, SR, LFE
  static constexpr ULONG kBlockFrames = 128;

  static SpeakerShiftPanner* Construct(void* memory);
  virtual ~SpeakerShiftPanner();
  static void operator delete(void* block) noexcept;

  // Obtains the buffers still missing; on a failure frees them all and answers false.
  bool Allocate();
  void Free();

  // channel in internal order; false above 7. Distance 30 is unit gain; angle in degrees.
  bool SetChannelPosition(ULONG channel, float distance, float angle);
  // Channels 0..6 write their stored position; 7 answers TRUE and writes nothing; FALSE above.
  bool GetChannelPosition(ULONG channel, float* distance, float* angle) const;

  // Both arrays hold 8 channels in wave 7.1 order (FL, FR, FC, LFE, BL, BR, SL, SR) and may be
  // the same.
  void Process(float* const* in, float* const* out, ULONG frames);
  void MixBlock(ULONG frames);
  void CrossfadeBlock(ULONG frames);

 private:
  struct Routing {
    LONG lower[kMainChannels];
    LONG upper[kMainChannels];
    float lowerGain[kMainChannels];
    float upperGain[kMainChannels];
  };

  SpeakerShiftPanner();
  void RoutePending(ULONG channel, float gain, float angle);
  void AddShare(ULONG channel, LONG output, float gain, const float* ramp, ULONG frames);

  float m_Angle[kMainChannels];
  float m_Distance[kChannels] = {};
  float* m_ChannelBuffer[kChannels] = {};
  float* m_Accumulator[kMainChannels] = {};
  float* m_Scratch = nullptr;
  Routing m_Current;
  Routing m_Pending;
  float m_LfeGain = 1.0f;
  float m_LfeFadeStart = 1.0f;
  UCHAR m_ChangePending = 0;
};
