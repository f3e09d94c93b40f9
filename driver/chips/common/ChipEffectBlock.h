// What the chip effect units share around their processing: their spin lock, taken at any IRQL
// up to DISPATCH_LEVEL, and the two copies of each block they work on, a processed (wet) and a
// plain stereo down-mix (dry) one, with the 4 ms crossfade between them when their switch
// changes. Allocate runs at PASSIVE_LEVEL, the rest up to DISPATCH_LEVEL inside a unit's Process,
// under the unit's lock (the fade's state is the processing's).
#pragma once

#include <wdm.h>

class ChipUnitLock {
 public:
  explicit ChipUnitLock(PKSPIN_LOCK Lock) {
    m_AtDpc = KeGetCurrentIrql() >= DISPATCH_LEVEL;
    if (m_AtDpc)
      KeAcquireInStackQueuedSpinLockAtDpcLevel(Lock, &m_Handle);
    else
      KeAcquireInStackQueuedSpinLock(Lock, &m_Handle);
  }
  ~ChipUnitLock() {
    if (m_AtDpc)
      KeReleaseInStackQueuedSpinLockFromDpcLevel(&m_Handle);
    else
      KeReleaseInStackQueuedSpinLock(&m_Handle);
  }
  ChipUnitLock(const ChipUnitLock&) = delete;
  ChipUnitLock& operator=(const ChipUnitLock&) = delete;

 private:
  KLOCK_QUEUE_HANDLE m_Handle = {};
  bool m_AtDpc = false;
};

enum ChipCrossfadeState : LONG { kChipFadeSteady = 1, kChipFadeToWet = 2, kChipFadeToDry = 3 };

class ChipChannelSets {
 public:
  static constexpr ULONG kChannels = 8;
  static constexpr ULONG kFrames = 512;

  ChipChannelSets() = default;
  ~ChipChannelSets();
  ChipChannelSets(const ChipChannelSets&) = delete;
  ChipChannelSets& operator=(const ChipChannelSets&) = delete;

  // False when a buffer cannot be had; what was had goes with the sets.
  bool Allocate(ULONG Tag);
  // Both sets take a copy of the block's Count channels; the dry one becomes their stereo mix.
  void Load(float* const* Channels, ULONG Count, ULONG Frames);
  // A change of the switch starts the 4 ms crossfade, which runs over as many blocks as it
  // takes: over 2 ms the leaving set falls to silence, over the next 2 ms the coming one rises.
  // A change while a fade runs turns it round from the level it had reached.
  void StartFade(bool ToWet, ULONG FramesPerMs);
  // The wet set is still leaving: a fade to the dry mix runs.
  bool FadingToDry() const { return m_Fade == kChipFadeToDry; }
  // The block takes the wet or the dry set back, with the running fade's next frames, and after
  // a fade to dry the rest of the block dry. Channels past the pair leave silent, unless the
  // block leaves on a wet set that is not a stereo mix (WetIsStereo false): they then leave as
  // that set has them, faded with it.
  void Store(bool Wet, bool WetIsStereo, ULONG FramesPerMs, float* const* Channels, ULONG Count, ULONG Frames);

  float* const* Dry() { return m_Dry; }
  float* const* Wet() { return m_Wet; }

 private:
  float* m_Dry[kChannels] = {};
  float* m_Wet[kChannels] = {};
  LONG m_Fade = kChipFadeSteady;
  ULONG m_FadeAt = 0;  // frames of the running fade already played
};
