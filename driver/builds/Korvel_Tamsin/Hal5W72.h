// CHal5W72: the 5W72 chip's HAL, a class UAC1 HAL whose Audio Control parser gives the
// microphone and the speaker, headphone or headset output the chip's terminal classes and
// refuses other outputs; streaming is the class parser on the row's stream classes. PASSIVE_LEVEL.
#pragma once

#include "ChipHal.h"

class CHal5W72 final : public CChipHal10 {
 public:
  CHal5W72(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
};
