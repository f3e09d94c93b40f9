// The chip effect units' channel sets; Allocate paged, the rest non-paged.
#include "chips/common/ChipEffectBlock.h"

#include "effects/ChannelMixer.h"
#include "common/PoolHelpers.h"

namespace {

constexpr ULONG kStereo = 2;

// out is the set the block goes out with, Count channels of it; dry the plain mix it fades from
// or to, silent past the pair. The block's frames are the fade's from At on.
void Crossfade(float* const* Out, float* const* Dry, ULONG Count, ULONG Frames, ULONG At, ULONG FramesPerMs,
               LONG State) {
  const ULONG half = 2 * FramesPerMs;
  const float d = float(half - 1);
  const ULONG fadeEnd = 2 * half > At ? 2 * half - At : 0;  // the block's first frame after the fade
  for (ULONG c = 0; c < Count; ++c) {
    float* o = Out[c];
    const float* dry = c < kStereo ? Dry[c] : nullptr;
    const auto dryAt = [dry](ULONG i) { return dry != nullptr ? dry[i] : 0.0f; };
    for (ULONG i = 0; i < Frames && i < fadeEnd; ++i) {
      const ULONG f = At + i;
      if (State == kChipFadeToWet)
        o[i] = f < half ? (1.0f - float(f) / d) * dryAt(i) : o[i] * float(f - half) / d;
      else
        o[i] = f < half ? o[i] * (1.0f - float(f) / d) : dryAt(i) * float(f - half) / d;
    }
    for (ULONG i = fadeEnd; State == kChipFadeToDry && i < Frames; ++i) o[i] = dryAt(i);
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

void ChipChannelSets::StartFade(bool ToWet, ULONG FramesPerMs) {
  const LONG fade = ToWet ? kChipFadeToWet : kChipFadeToDry;
  if (fade == m_Fade) return;  // already on its way there
  // Turned round, each set goes on from the level it had: frame f of one fade and frame
  // length - 1 - f of the other give the two sets the same levels.
  const ULONG length = 4 * FramesPerMs;
  m_FadeAt = m_Fade != kChipFadeSteady && m_FadeAt < length ? length - 1 - m_FadeAt : 0;
  m_Fade = fade;
}

void ChipChannelSets::Store(bool Wet, bool WetIsStereo, ULONG FramesPerMs, float* const* Channels, ULONG Count,
                            ULONG Frames) {
  float* const* out = Wet ? m_Wet : m_Dry;
  // A block mixed into the stereo pair leaves as that pair: a later unit or the stream's own
  // down-mix must not hear the other channels a second time. A wet set that was not mixed keeps
  // every channel for them to mix.
  const ULONG kept = Wet && !WetIsStereo ? Count : (Count < kStereo ? Count : kStereo);
  if (m_Fade != kChipFadeSteady) {
    if (FramesPerMs != 0) Crossfade(out, m_Dry, kept, Frames, m_FadeAt, FramesPerMs, m_Fade);
    m_FadeAt += Frames;
    if (FramesPerMs == 0 || m_FadeAt >= 4 * FramesPerMs) {
      m_Fade = kChipFadeSteady;
      m_FadeAt = 0;
    }
  }
  const SIZE_T bytes = SIZE_T(Frames) * sizeof(float);
  for (ULONG c = 0; c < kept; ++c) RtlCopyMemory(Channels[c], out[c], bytes);
  for (ULONG c = kept; c < Count; ++c) RtlZeroMemory(Channels[c], bytes);
}
