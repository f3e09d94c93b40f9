// CHal352Q (its rows CHal352Q and CHal352T of the chip HAL family): the 352Q Audio Control
// parser, which gives microphones and speaker or headphone outputs the chip's terminals, and the
// class streaming parser with 7.1 render formats on the family's stream classes; the 352T offers
// 48000 Hz alone. Start and Stop leave the device as it is: no status thread, no stored values
// restored. PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

class CHal352Q final : public CChipHal10 {
 public:
  CHal352Q(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk with the chip's terminals and none of the vendor corrections.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

  NTSTATUS Start() override;
  NTSTATUS Stop() override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
};
