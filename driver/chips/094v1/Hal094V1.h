// CHal094V1 and its variants (CHalBrannoch094V1, CHal094V1B, CHal094V1C, CHal094V1D,
// CHalDuvik094V1; their rows of the chip HAL family): the family's Audio Control parser, which
// gives the output types of the variant's row the chip terminal and a 7.1 render side, and the
// streaming parser, which announces render formats with the HAL's render channel count on the
// row's stream classes. The variants differ only in their row of the table; a build whose
// variants differ gives its own table. PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

struct Chip094V1OutputKind;

// An output terminal type that gets the family's chip terminal: the descriptor's wTerminalType,
// its terminal-type index, the terminal class.
struct Chip094V1OutputRow {
  USHORT Type;
  ULONG Index;
  const Chip094V1OutputKind* Kind;
};

// kind, feature unit class, the output types of chip terminals
struct Chip094V1Variant {
  UsbHalKind Kind;
  CUSB10FeatureUnit* (*NewFeatureUnit)(ULONG UnitId);
  const Chip094V1OutputRow* Outputs;
  ULONG OutputCount;
};

class CHal094V1 : public CChipHal10 {
 public:
  // A variant of this build's table.
  CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces; its parser records leave out the vendor quirks.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  // A build whose variants of the family differ names them.
  CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode,
            const Chip094V1Variant& Variant);

  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;

 private:
  NTSTATUS CreateChipOutputTerminal(const UCHAR* Descriptor, const Chip094V1OutputRow& Output);

  const Chip094V1Variant& m_Variant;
  const Uac1ParserClasses m_Stereo;
  const Uac1ParserClasses m_SevenOne;
};

// The variant of Kind in a build's table of the family; the first row for a kind it lacks.
const Chip094V1Variant& Chip094V1VariantOf(const Chip094V1Variant* Variants, ULONG Count, UsbHalKind Kind);
