// ChipRegisterInterface: the register write of a chip HAL that programs its chip through
// vendor or HID reports; the 7J17 HAL implements it and its render stream calls it.
// Called at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

struct ChipRegisterInterface {
  // Merges value into the cached register under mask and sends it; a mask of 0 sends nothing.
  virtual NTSTATUS WriteChipRegister(ULONG registerIndex, USHORT value, USHORT mask) = 0;

 protected:
  ~ChipRegisterInterface() = default;
};
