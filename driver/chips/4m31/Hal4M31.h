// CHal4M31 and its B and C variants (their rows of the chip HAL family): the 4M31 Audio Control
// parser, which makes the chip's feature units and terminals and refuses output terminals the
// chip does not have. Streaming is parsed by the class parser with the family's stream classes.
// PASSIVE_LEVEL.
#pragma once

#include "ChipHal.h"

class CHal4M31 final : public CChipHal10 {
 public:
  CHal4M31(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces, with the 4M31's own units.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
};
