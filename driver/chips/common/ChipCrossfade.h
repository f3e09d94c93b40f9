// What the chip DSP units share around their processing: their spin lock, taken at any IRQL up
// to DISPATCH_LEVEL, and the 4 ms crossfade between their processed (wet) and plain stereo (dry)
// sets when their switch changes. Non-paged; both run inside a unit's Process.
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

// Fades channels 0 and 1 of Out, the set the block goes out with, over the block's first 4 ms:
// over 2 ms the leaving signal falls to silence, over the next 2 ms the coming one rises; after a
// fade to dry the rest of the block is dry. FramesPerMs 0 leaves the block as it is.
void ChipCrossfade(float* const* Out, float* const* Dry, ULONG Frames, ULONG FramesPerMs, LONG State);
