// CHal4M31 and its B and C variants (their rows of the chip HAL family): the 4M31 Audio Control
// parser, which makes the chip's feature units and terminals and refuses output terminals the
// chip does not have. Streaming is parsed by the class parser with the family's stream classes.
// PASSIVE_LEVEL.
#pragma once

#include "ChipHal.h"

class CHal4M31 final : public CChipHal10 {
 public:
  using CChipHal10::CChipHal10;

  // The class walk without its vendor corrections.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
};
