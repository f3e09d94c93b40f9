// CHal5H81 (its row of the chip HAL family): an Audio Control parser that takes only speaker,
// headphone and USB streaming output terminals and sets the render side from them (a 7.1
// speaker set or stereo headphones), and the class streaming parser, whose render formats carry
// that many channels on the chip render stream (7.1) or the class one (stereo). PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

class CHal5H81 final : public CChipHal10 {
 public:
  CHal5H81(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces, without the class parser's vendor quirks.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;
  // Render records carry the render channel count, whatever the setting declares.
  NTSTATUS InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                    UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;

 private:
  NTSTATUS CreateOutputTerminal(const UCHAR* Descriptor, ULONG Index, BOOLEAN EffectUnit, ULONG RenderChannels);
};
