// CHal5W72: the 5W72 chip's HAL, a class UAC1 HAL whose Audio Control parser gives the
// microphone and the speaker, headphone or headset output the chip's terminal classes and
// refuses other outputs; streaming is the class parser on the row's stream classes. PASSIVE_LEVEL.
#pragma once

#include "chips/4m31/Hal4M31.h"
#include "builds/Korvel_Tamsin/USB5W72Units.h"

// The 5W72's terminals, allocated with its tag; its feature units are the class parser's.
struct Chip5W72Units {
  using FeatureUnit = void;
  using InputTerminal = CUSB5W72InputTerminal;
  using OutputTerminal = CUSB5W72OutputTerminal;
  static constexpr ULONG Tag = kTagChip5W72;
};

class CHal5W72 final : public CChip4M31ControlHal<Chip5W72Units> {
 public:
  CHal5W72(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
};
