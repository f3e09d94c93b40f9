// 4M31 chip HAL; paged, PASSIVE_LEVEL.
#include "chips/4m31/Hal4M31.h"

// The 4M31 makes its own feature units and terminals and takes none of the class parser's quirks.
CHal4M31::CHal4M31(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChip4M31ControlHal(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // Set before Init makes the unit list, so nothing the parsers make carries the class tag.
  m_UnitTag = Chip4M31Units::Tag;
  m_ParserClasses = &kUac1ChipParserClasses;
}
