// The chip effect units' channel sets; Allocate paged, the rest non-paged.
#include "chips/common/ChipEffectBlock.h"

#include "effects/ChannelMixer.h"
#include "common/PoolHelpers.h"

namespace {

constexpr ULONG kStereo = 2;

// out is the set the block goes out with, Count channels of it; dry the plain mix it fades from
// or to, silent past the pair.
void Crossfade(float* const* Out, float* const* Dry, ULONG Count, ULONG Frames, ULONG FramesPerMs, LONG State) {
  const ULONG half = 2 * FramesPerMs;
  const float d = float(half - 1);
  for (ULONG c = 0; c < Count; ++c) {
    float* o = Out[c];
    const float* dry = c < kStereo ? Dry[c] : nullptr;
    const auto dryAt = [dry](ULONG i) { return dry != nullptr ? dry[i] : 0.0f; };
    for (ULONG i = 0; i < Frames && i < 2 * half; ++i) {
      if (State == kChipFadeToWet)
        o[i] = i < half ? (1.0f - float(i) / d) * dryAt(i) : o[i] * float(i - half) / d;
      else
        o[i] = i < half ? o[i] * (1.0f - float(i) / d) : dryAt(i) * float(i - half) / d;
    }
    for (ULONG i = 2 * half; State == kChipFadeToDry && i < Frames; ++i) o[i] = dryAt(i);
  }
}

}  // namespace

ChipChannelSets::~ChipChannelSets() {
  for (ULONG c = 0; c < kChannels; ++c) {
    FreeTaggedPool(m_Dry[c]);
    m_Dry[c] = nullptr;
    FreeTaggedPool(m_Wet[c]);
    m_Wet[c] = nullptr;
  }
}

bool ChipChannelSets::Allocate(ULONG Tag) {
  PAGED_CODE();
  for (ULONG c = 0; c < kChannels; ++c) {
    m_Dry[c] = static_cast<float*>(AllocateZeroedPool(kFrames * sizeof(float), NonPagedPoolNx, Tag));
    m_Wet[c] = static_cast<float*>(AllocateZeroedPool(kFrames * sizeof(float), NonPagedPoolNx, Tag));
    if (m_Dry[c] == nullptr || m_Wet[c] == nullptr) return false;
  }
  return true;
}

void ChipChannelSets::Load(float* const* Channels, ULONG Count, ULONG Frames) {
  const SIZE_T bytes = SIZE_T(Frames) * sizeof(float);
  for (ULONG c = 0; c < Count; ++c) {
    RtlCopyMemory(m_Dry[c], Channels[c], bytes);
    RtlCopyMemory(m_Wet[c], Channels[c], bytes);
  }
  ChannelMixer(m_Dry, Count, kStereo, Frames, 1);
}

void ChipChannelSets::Store(bool Wet, bool WetIsStereo, LONG Fade, ULONG FramesPerMs, float* const* Channels,
                            ULONG Count, ULONG Frames) {
  float* const* out = Wet ? m_Wet : m_Dry;
  // A block mixed into the stereo pair leaves as that pair: a later unit or the stream's own
  // down-mix must not hear the other channels a second time. A wet set that was not mixed keeps
  // every channel for them to mix.
  const ULONG kept = Wet && !WetIsStereo ? Count : (Count < kStereo ? Count : kStereo);
  if ((Fade == kChipFadeToWet || Fade == kChipFadeToDry) && FramesPerMs != 0) {
    Crossfade(out, m_Dry, kept, Frames, FramesPerMs, Fade);
  }
  const SIZE_T bytes = SIZE_T(Frames) * sizeof(float);
  for (ULONG c = 0; c < kept; ++c) RtlCopyMemory(Channels[c], out[c], bytes);
  for (ULONG c = kept; c < Count; ++c) RtlZeroMemory(Channels[c], bytes);
}
