// 352Q and 352T chip HALs and their Audio Control parser; paged, PASSIVE_LEVEL.
#include "chips/352q/Hal352Q.h"

#include "common/PoolTag.h"
#include "chips/352q/USB352QUnits.h"
#include "uac1/Uac1FormatList.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "descriptors/UsbDescriptorWalker.h"

namespace {

// The 352T plays at 48000 Hz whatever the descriptor lists; a range offers it only when it
// holds it.
constexpr ULONG k352TRateList[] = {48000};
// The list holds one rate, and the count 1 matches it.
const Uac1RateTable k352TRates = {k352TRateList, 1, 48000, TRUE};

// feature unit, 7.1 render formats, vendor quirks, rates
const Uac1ParserClasses k352QParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, TRUE, FALSE, nullptr};
const Uac1ParserClasses k352TParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, TRUE, FALSE, &k352TRates};

}  // namespace

CHal352Q::CHal352Q(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // Only the Hal352T kind gets the 48000 Hz table; every other kind uses the 352Q set.
  m_ParserClasses = Row.Kind == UsbHalKind::Hal352T ? &k352TParserClasses : &k352QParserClasses;
}

NTSTATUS CHal352Q::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal352Q::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  // The current unit count is the next free slot, used as the new unit's id until its Init runs.
  const ULONG provisionalId = m_UsbUnits->GetCount();
  // Only microphone input terminals, and speaker or headphone output terminals, get the chip's
  // classes. Every other descriptor, including other terminal types, falls through to the base
  // parser.
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB352QInputTerminal(nullptr, provisionalId),
                              [&](CUSB352QInputTerminal* unit) { return unit->Init(Descriptor, this); });
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = UacTerminalType(Descriptor);
      if (type == kUsbTerminalSpeaker || type == kUsbTerminalHeadphones) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB352QOutputTerminal(nullptr, provisionalId),
                              [&](CUSB352QOutputTerminal* unit) {
                                // No S/PDIF type is added, so the terminal's list has exactly one
                                // entry: headphones or speaker.
                                return unit->Init(Descriptor, this, FALSE, type == kUsbTerminalHeadphones);
                              });
      }
      break;
    }
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// Both Start and Stop only trace and succeed.
NTSTATUS CHal352Q::Start() {
  PAGED_CODE();
  HalTraceInfo("CHal352Q::Start");
  return STATUS_SUCCESS;
}

NTSTATUS CHal352Q::Stop() {
  PAGED_CODE();
  HalTraceInfo("CHal352Q::Stop");
  return STATUS_SUCCESS;
}
