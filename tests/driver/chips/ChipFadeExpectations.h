// What a block during a chip effect unit's switch fade holds on its first channels (the stereo
// pair unless told): the leaving set falls to silence over 2 ms, the coming one rises over the
// next 2 ms, then the coming set plays. A block may hold any part of the fade: its first frame
// is frame fadeAt of the fade. The steady units of a test give the leaving and coming sets.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

namespace chiptest {

constexpr ULONG kFadeFrames = 96;  // 2 ms at 48 kHz

struct FadePart {
  ULONG fadeAt = 0;                // the fade's frame at the block's first frame
  ULONG halfFrames = kFadeFrames;  // 2 ms at the stream's rate
};

template <class Block>
void ExpectStereoFade(const Block& switched, const Block& leaving, const Block& coming, ULONG frames,
                      ULONG channels = 2, FadePart part = {}) {
  const ULONG half = part.halfFrames;
  const float d = float(half - 1);
  for (ULONG c = 0; c < channels; ++c) {
    for (ULONG i = 0; i < frames; ++i) {
      const ULONG f = part.fadeAt + i;
      const float expected = f < half       ? (1.0f - float(f) / d) * leaving[c][i]
                             : f < 2 * half ? coming[c][i] * float(f - half) / d
                                            : coming[c][i];
      ASSERT_FLOAT_EQ(switched[c][i], expected) << "channel " << c << " frame " << i << " (fade frame " << f << ")";
    }
  }
}

}  // namespace chiptest
