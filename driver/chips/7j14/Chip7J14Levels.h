// The level mappings of the 7J14 and 7J29 feature units: each unit id of the two chips reports
// a fixed range in 16.16 dB and converts between it and the device's signed 1/256 dB levels in
// its own way. Pure functions; any IRQL.
#pragma once

#include <wdm.h>

// name of the unit class it stands for, device level (1/256 dB) to 16.16 dB, 16.16 dB within
// the range to device level, the range the unit reports, whether it reports the device's own
// range instead (its levels are the device's: the range above then only holds them to 16 bits)
struct Chip7J14LevelMapping {
  const char* Name;
  LONG (*FromDevice)(LONG Device);
  LONG (*ToDevice)(LONG Value);
  LONG Maximum;
  LONG Minimum;
  LONG Resolution;
  BOOLEAN DeviceRange;
};

extern const Chip7J14LevelMapping kChip7J14Unit09;  // by the level table
extern const Chip7J14LevelMapping kChip7J14Unit10;  // 1.5 dB per device dB, 6 dB up
extern const Chip7J14LevelMapping kChip7J14Unit13;  // 1.5 dB per device dB, 6 dB up from -36 dB
extern const Chip7J14LevelMapping kChip7J29Unit09;  // 0.75 dB of device level per dB
extern const Chip7J14LevelMapping kChip7J29Unit10;  // the device's own level and range
extern const Chip7J14LevelMapping kChip7J29Unit13;  // 1.5 dB steps above -13.5 dB

// The device's two level bytes as a 16.16 value; its silence (0x8000) is minus infinity.
LONG Chip7J14LevelFromWire(const Chip7J14LevelMapping& Mapping, USHORT Wire);
// Minus infinity is the device's silence; any other value is held to the range first, so the
// device level cannot wrap.
USHORT Chip7J14LevelToWire(const Chip7J14LevelMapping& Mapping, LONG Value);
