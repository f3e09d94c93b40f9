// The chip DSP units' crossfade; non-paged, up to DISPATCH_LEVEL.
#include "ChipCrossfade.h"

namespace {

constexpr ULONG kFadeChannels = 2;

}  // namespace

void ChipCrossfade(float* const* Out, float* const* Dry, ULONG Frames, ULONG FramesPerMs, LONG State) {
  if (FramesPerMs == 0) return;
  // half is 2 ms of frames. At 48 frames per ms, half is 96 and the fade covers frames 0 to 191. d
  // is 95, so the falling gain runs from 1 at frame 0 to 0 at frame 95.
  const ULONG half = 2 * FramesPerMs;
  const float d = float(half - 1);
  for (ULONG c = 0; c < kFadeChannels; ++c) {
    float* o = Out[c];
    const float* dry = Dry[c];
    for (ULONG i = 0; i < Frames && i < 2 * half; ++i) {
      if (State == kChipFadeToWet)
        o[i] = i < half ? (1.0f - float(i) / d) * dry[i] : o[i] * float(i - half) / d;
      else
        o[i] = i < half ? o[i] * (1.0f - float(i) / d) : dry[i] * float(i - half) / d;
    }
    // Only a fade to dry overwrites the frames after the fade, with the dry signal.
    for (ULONG i = 2 * half; State == kChipFadeToDry && i < Frames; ++i) o[i] = dry[i];
  }
}
