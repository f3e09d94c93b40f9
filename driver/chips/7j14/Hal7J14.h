// CHal7J14 and CHal7J29 (their rows of the chip HAL family): the class streaming parser with
// an Audio Control parser of their own, which gives feature units of the chip's ids their level
// mapping and every terminal the chip class. The two differ only in their row of the variant
// table (unit tag, feature-unit ids, the 7J29's headphone rewrite). PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

struct Chip7J14LevelMapping;
struct Uac1FeatureVariant;
struct UacTerminalRequests;

// a feature unit id of the chip and its level mapping
struct Chip7J14FeatureId {
  UCHAR UnitId;
  const Chip7J14LevelMapping* Levels;
};

// kind, the feature units' and terminals' own tags, feature unit ids, whether the vendor's speaker
// terminal 6 is headphones
struct Chip7J14Variant {
  UsbHalKind Kind;
  const Uac1FeatureVariant* Feature;
  const UacTerminalRequests* Terminals;
  const Chip7J14FeatureId* FeatureIds;
  ULONG FeatureIdCount;
  BOOLEAN SpeakerSixIsHeadphones;
};

class CHal7J14 final : public CChipHal10 {
 public:
  CHal7J14(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces, without the class parser's vendor quirks.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;

 private:
  NTSTATUS CreateFeatureUnit(const UCHAR* Descriptor);
  NTSTATUS CreateOutputTerminal(const UCHAR* Descriptor);

  const Chip7J14Variant& m_Variant;
  const ULONG m_Tag;  // what the parser allocates its units with
};
