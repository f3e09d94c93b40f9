// 5W72 Audio Control parser; paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/Hal5W72.h"

namespace {

// The class feature unit, class render formats, none of the class parser's vendor quirks.
const Uac1ParserClasses k5W72ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

}  // namespace

CHal5W72::CHal5W72(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChip4M31ControlHal(Row, OuterUnknown, VendorId, ProductId, Mode) {
  m_ParserClasses = &k5W72ParserClasses;
}
