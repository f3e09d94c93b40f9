// ChannelMixer: changes the channel count of a block of planar float audio in place, in the
// wave channel order (L, R, C, LFE, then the surround channels). Down-mixes are plain or
// matrix-encoded; up-mixes move the back pair and fill new channels with a tiny non-zero
// value. No state, no allocation, safe at DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

// Every pointer below the larger of the two counts must hold frames samples. Channels from the
// output count on keep their samples (in the one-output mixes channel 1 keeps the right sum).
void ChannelMixer(float* const* channels, ULONG inputs, ULONG outputs, ULONG frames, UCHAR plainMix);
