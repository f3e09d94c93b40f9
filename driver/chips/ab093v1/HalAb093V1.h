// CHalAb093V1 and its customer variants CHalJVR093V1WQK and CHalCalvane093V1 (their rows of
// the chip HAL family): the family's Audio Control parser, which gives microphones, speakers
// and headphones the family's terminals, unit 2 the family's feature unit and every other
// feature unit the 4M62 one; the customer variants' selectors never switch the device.
// Streaming is the 4M62 parse: 7.1 render formats on the row's stream classes. The classes
// differ only in their row of the table in HalAb093V1.cpp. PASSIVE_LEVEL.
#pragma once

#include "chips/hal/ChipHal.h"

// kind, its selectors leave the device alone
struct ChipAb093V1Variant {
  UsbHalKind Kind;
  BOOLEAN SilentSelectors;
};

class CHalAb093V1 final : public CChipHal10 {
 public:
  CHalAb093V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);

  // The class walk, which the family replaces; its parser record leaves out the vendor quirks.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override;

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;

 private:
  NTSTATUS CreateOutputTerminal(const UCHAR* Descriptor, BOOLEAN Headphones);

  const ChipAb093V1Variant& m_Variant;
};
