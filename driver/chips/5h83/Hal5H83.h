// CHal5H83 (one class for the six 5H83 rows of the chip HAL family, which differ only in their
// per-terminal answers to the mode byte) and CHal5H84, the same parsers over the 5H84's unit
// set. The Audio Control walk is the 4M31's dispatch over the chip's units; the render side is
// 7.1 on the chip render stream once a terminal's device information set the render channel
// count to 8, else stereo on the class render stream; capture runs on the chip capture stream.
// Everything the parsers create carries the chip's tag. PASSIVE_LEVEL.
#pragma once

#include "chips/4m31/Hal4M31.h"
#include "chips/5h83/USB5H83Units.h"

template <class Units>
class CChip5H8xHal final : public CChip4M31ControlHal<Units> {
 public:
  CChip5H8xHal(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
};

extern template class CChip5H8xHal<Chip5H83Units>;
extern template class CChip5H8xHal<Chip5H84Units>;

using CHal5H83 = CChip5H8xHal<Chip5H83Units>;
using CHal5H84 = CChip5H8xHal<Chip5H84Units>;
