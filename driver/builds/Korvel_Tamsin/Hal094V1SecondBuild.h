// This build's HALs of the 094V1 family: the family's parsers over this build's variants, whose
// chip terminal also takes headsets, whose nodes carry their own entry's device information and
// whose unlisted jack positions do not match.
#pragma once

#include "chips/094v1/Hal094V1.h"

class CHal094V1SecondBuild final : public CHal094V1 {
 public:
  CHal094V1SecondBuild(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
};
