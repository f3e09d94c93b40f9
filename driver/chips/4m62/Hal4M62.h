// CHal4M62 (its row of the chip HAL family): the class parsers with the 4M62 parser record, so
// that every feature unit is a 4M62 feature unit and render formats are 7.1. PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

class CHal4M62 final : public CChipHal10 {
 public:
  CHal4M62(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk; the parser record leaves out the vendor corrections.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;
};
