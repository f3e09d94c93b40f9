// The classes the UAC1 parsers create for feature units and streams, and how they announce
// render formats. A chip HAL names its record once in its constructor; the generic one is the
// default.
#pragma once

#include <wdm.h>

#include "PoolTag.h"

class CUSB10FeatureUnit;
class CUSBStream;

struct Uac1ParserClasses {
  CUSB10FeatureUnit* (*NewFeatureUnit)(ULONG UnitId);
  CUSBStream* (*NewRenderStream)(ULONG InterfaceNumber);
  CUSBStream* (*NewCaptureStream)(ULONG InterfaceNumber);
  // Render formats carry 7.1 (8 channels, mask 0x63F) whatever the setting declares.
  BOOLEAN SevenOneRender;
  // The vendor's headset quirks: its speaker terminal read as headphones, its two terminals
  // required.
  BOOLEAN VendorQuirks;
};

// Allocation with the parsers' tag; null when the pool is out. Instantiated where the class
// is complete.
template <class Unit>
CUSB10FeatureUnit* NewUac1FeatureUnit(ULONG UnitId) {
  return new (NonPagedPoolNx, kTagUac1) Unit(nullptr, UnitId);
}

template <class Stream>
CUSBStream* NewUac1Stream(ULONG InterfaceNumber) {
  return new (NonPagedPoolNx, kTagUac1) Stream(nullptr, InterfaceNumber);
}

extern const Uac1ParserClasses kUac1GenericParserClasses;
