// 5H83 and 5H84 chip parsers; paged, PASSIVE_LEVEL.
#include "chips/5h83/Hal5H83.h"

#include "uac1/USBStream10.h"
#include "interfaces/UnitTypes.h"

namespace {

constexpr ULONG kSevenOneChannels = 8;

}  // namespace

template <class Units>
CChip5H8xHal<Units>::CChip5H8xHal(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId,
                                  UCHAR Mode)
    : CChip4M31ControlHal<Units>(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // Set before Init makes the unit list, so nothing the parsers make carries the class tag.
  this->m_UnitTag = Units::Tag;
  this->m_ParserClasses = &kUac1ChipParserClasses;
}

template <class Units>
BOOLEAN CChip5H8xHal<Units>::SevenOneRender() const {
  return this->GetRenderChannelCount() == kSevenOneChannels;
}

template <class Units>
NTSTATUS CChip5H8xHal<Units>::UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface,
                                                             ULONG Length) {
  PAGED_CODE();
  this->m_ParserClasses = SevenOneRender() ? &kUac1ChipSevenOneParserClasses : &kUac1ChipParserClasses;
  return CChipHal10::UsbParseAudioStream10Interface(Configuration, Interface, Length);
}

template <class Units>
CUSBStream* CChip5H8xHal<Units>::NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) {
  PAGED_CODE();
  if (Render && !SevenOneRender()) {
    return CHalUAC10::NewStreamEngine(Render, InterfaceNumber);
  }
  return CChipHal10::NewStreamEngine(Render, InterfaceNumber);
}

template <class Units>
NTSTATUS CChip5H8xHal<Units>::CreateTopologyUnits(CUSBStream* Stream) {
  PAGED_CODE();
  const ULONG alsoSource = Stream->GetType() == kEngineDirectionRender ? kUnitStereoMix : kUnitInputTerminal;
  return this->CreateSoftwareUnits(Stream, this->FirstUnitOfTwo(Stream, kUnitInputTerminal, alsoSource));
}

template class CChip5H8xHal<Chip5H83Units>;
template class CChip5H8xHal<Chip5H84Units>;
