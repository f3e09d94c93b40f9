// 5W72 Audio Control parser; paged, PASSIVE_LEVEL.
#include "Hal5W72.h"

#include "PoolTag.h"
#include "USB5W72Units.h"
#include "Uac1Terminal_tables.h"
#include "Uac1Trace.h"
#include "UsbDescriptorWalker.h"

namespace {

// The class feature unit, class render formats, none of the class parser's vendor quirks.
const Uac1ParserClasses k5W72ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

}  // namespace

CHal5W72::CHal5W72(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  m_ParserClasses = &k5W72ParserClasses;
}

NTSTATUS CHal5W72::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal5W72::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagChip5W72) CUSB5W72InputTerminal(nullptr, provisionalId),
                              [&](CUSB5W72InputTerminal* unit) { return unit->Init(Descriptor, this); });
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = UacTerminalType(Descriptor);
      const ULONG index = Chip4M31OutputTerminalIndex(type);
      if (index != kTerminalTypeIndexCount) {
        return AddControlUnit(new (NonPagedPoolNx, kTagChip5W72) CUSB5W72OutputTerminal(nullptr, provisionalId),
                              [&](CUSB5W72OutputTerminal* unit) {
                                return unit->Init(Descriptor, this, index, Chip4M31OutputTerminalHasEffect(type));
                              });
      }
      if (type != kUsbTerminalStreaming) {
        Uac1TraceError("CHal5W72::UsbParseAudioControl10Interface output terminal type 0x%04X", type);
        return STATUS_UNSUCCESSFUL;
      }
      break;
    }
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}
