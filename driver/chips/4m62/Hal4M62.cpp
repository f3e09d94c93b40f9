// 4M62 chip HAL; paged, PASSIVE_LEVEL.
#include "chips/4m62/Hal4M62.h"

#include "chips/4m62/USB4M62Units.h"

CHal4M62::CHal4M62(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  m_ParserClasses = &k4M62ParserClasses;
}

NTSTATUS CHal4M62::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  // Calls the class walk directly, past CChipHal10's, so its units come from the parser record set
  // in the constructor.
  return CHalUAC10::UsbParseAudioControl10Interface(Interface, Length);
}
