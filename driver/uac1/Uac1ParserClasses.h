// The class the UAC1 parsers create for feature units, and how they announce render formats.
// A chip HAL names its record once in its constructor; the generic one is the default. Stream
// classes are the HAL's own choice (NewStreamEngine), so they have one creation point.
#pragma once

#include <wdm.h>

#include "common/PoolTag.h"

class CUSB10FeatureUnit;
struct Uac1RateTable;

struct Uac1ParserClasses {
  CUSB10FeatureUnit* (*NewFeatureUnit)(ULONG UnitId);
  // Render formats carry 7.1 (8 channels, mask 0x63F) whatever the setting declares.
  BOOLEAN SevenOneRender;
  // The vendor's headset quirks: its speaker terminal read as headphones, its two terminals
  // required.
  BOOLEAN VendorQuirks;
  // The rates formats are offered at; null: the standard ones.
  const Uac1RateTable* Rates = nullptr;
};

// Allocation with the parsers' tag; null when the pool is out. Instantiated where the class
// is complete.
template <class Unit>
CUSB10FeatureUnit* NewUac1FeatureUnit(ULONG UnitId) {
  return new (NonPagedPoolNx, kTagUac1) Unit(nullptr, UnitId);
}

extern const Uac1ParserClasses kUac1GenericParserClasses;
// The class feature unit without the vendor quirks, for chips whose parsers make their own
// units: stereo, and with 7.1 render formats.
extern const Uac1ParserClasses kUac1ChipParserClasses;
extern const Uac1ParserClasses kUac1ChipSevenOneParserClasses;
