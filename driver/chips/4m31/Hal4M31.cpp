// 4M31 Audio Control parser; paged, PASSIVE_LEVEL.
#include "Hal4M31.h"

#include "PoolTag.h"
#include "USB4M31Units.h"
#include "Uac1Terminal_tables.h"
#include "Uac1Trace.h"
#include "UsbDescriptorWalker.h"

namespace {

constexpr USHORT kUsbTerminalMicrophone = 0x0201;

USHORT DescriptorTerminalType(const UCHAR* Descriptor) { return USHORT(Descriptor[4] | (Descriptor[5] << 8)); }

// The 4M31 makes its own feature units and terminals and takes none of the class parser's quirks.
const Uac1ParserClasses k4M31ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

}  // namespace

CHal4M31::CHal4M31(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  m_ParserClasses = &k4M31ParserClasses;
}

NTSTATUS CHal4M31::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal4M31::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      if (DescriptorTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagChip4M31) CUSB4M31InputTerminal(nullptr, provisionalId), init);
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = DescriptorTerminalType(Descriptor);
      const ULONG index = Chip4M31OutputTerminalIndex(type);
      if (index != kTerminalTypeIndexCount) {
        return AddControlUnit(new (NonPagedPoolNx, kTagChip4M31) CUSB4M31OutputTerminal(nullptr, provisionalId),
                              [&](CUSB4M31OutputTerminal* unit) {
                                return unit->Init(Descriptor, this, index, Chip4M31OutputTerminalHasEffect(type));
                              });
      }
      if (type != kUsbTerminalStreaming) {
        Uac1TraceError("CHal4M31::UsbParseAudioControl10Interface output terminal type 0x%04X", type);
        return STATUS_UNSUCCESSFUL;
      }
      break;
    }
    case kUac1FeatureUnit:
      return AddControlUnit(new (NonPagedPoolNx, kTagChip4M31) CUSB4M31FeatureUnit(nullptr, provisionalId), init);
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}
