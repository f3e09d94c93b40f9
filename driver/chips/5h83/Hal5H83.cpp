// 5H83 and 5H84 chip parsers; paged, PASSIVE_LEVEL.
#include "chips/5h83/Hal5H83.h"

template <class Units>
CChip5H8xHal<Units>::CChip5H8xHal(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId,
                                  UCHAR Mode)
    : CChip4M31ControlHal<Units>(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // Set before Init makes the unit list, so nothing the parsers make carries the class tag.
  this->m_UnitTag = Units::Tag;
  this->SetRenderSide(&kUac1ChipParserClasses, &kUac1ChipSevenOneParserClasses, Units::Tag);
}

template class CChip5H8xHal<Chip5H83Units>;
template class CChip5H8xHal<Chip5H84Units>;
