// What the block after a chip effect unit's switch change holds on its first channels (the
// stereo pair unless told) at 48 kHz: the leaving set falls to silence over 2 ms, the coming one
// rises over the next 2 ms, then the coming set plays. The steady units of a test give the
// leaving and coming sets.
#pragma once

#include <gtest/gtest.h>

#include <wdm.h>

namespace chiptest {

constexpr ULONG kFadeFrames = 96;  // 2 ms at 48 kHz

template <class Block>
void ExpectStereoFade(const Block& switched, const Block& leaving, const Block& coming, ULONG frames,
                      ULONG channels = 2) {
  const float d = float(kFadeFrames - 1);
  for (ULONG c = 0; c < channels; ++c) {
    for (ULONG i = 0; i < frames; ++i) {
      const float expected = i < kFadeFrames       ? (1.0f - float(i) / d) * leaving[c][i]
                             : i < 2 * kFadeFrames ? coming[c][i] * float(i - kFadeFrames) / d
                                                   : coming[c][i];
      ASSERT_FLOAT_EQ(switched[c][i], expected) << "channel " << c << " frame " << i;
    }
  }
}

}  // namespace chiptest
