// CHal094V1 and its variants (CHalBrannoch094V1, CHal094V1B, CHal094V1C, CHal094V1D,
// CHalDuvik094V1; their rows of the chip HAL family): the family's Audio Control parser, which
// gives headphone terminals (and on the B variant speakers) the chip class and a 7.1 render
// side, and the streaming parser, which announces render formats with the HAL's render channel
// count on the variant's stream classes. The variants differ only in their row of the table.
// PASSIVE_LEVEL.
#pragma once

#include "ChipHal.h"

struct Chip094V1OutputKind;

// kind, parser records for a stereo and a 7.1 render side, capture stream class, headphone
// terminal class, whether speaker terminals get the chip class
struct Chip094V1Variant {
  UsbHalKind Kind;
  const Uac1ParserClasses* Stereo;
  const Uac1ParserClasses* SevenOne;
  CUSBStream* (*NewCapture)(UCHAR InterfaceNumber);
  const Chip094V1OutputKind* Headphones;
  BOOLEAN ChipSpeaker;
};

class CHal094V1 final : public CChipHal10 {
 public:
  CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces; its parser records leave out the vendor quirks.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;
  // Streams and render formats follow the render channel count the control walk left.
  NTSTATUS UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
  // The render class follows the render channel count, the capture class the variant.
  CUSBStream* NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) override;

 private:
  NTSTATUS CreateChipOutputTerminal(const UCHAR* Descriptor, const Chip094V1OutputKind& Kind, ULONG Index);

  const Chip094V1Variant& m_Variant;
};
