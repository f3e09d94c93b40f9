// 094V1 family parsers; paged, PASSIVE_LEVEL.
#include "Hal094V1.h"

#include "ChipCaptureStream.h"
#include "ChipRenderStream.h"
#include "PoolTag.h"
#include "USB094V1Units.h"
#include "Uac1Terminal_tables.h"
#include "Uac1Trace.h"

namespace {

constexpr USHORT kUsbTerminalMicrophone = 0x0201;
constexpr ULONG kSevenOneChannels = 8;
constexpr ULONG kChipEffectFlag = 1;

USHORT DescriptorTerminalType(const UCHAR* Descriptor) { return USHORT(Descriptor[4] | (Descriptor[5] << 8)); }

// feature unit, render and capture streams (NewStreamEngine chooses them), 7.1 render formats,
// vendor quirks
const Uac1ParserClasses kCustomerStereo = {NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, FALSE, FALSE};
const Uac1ParserClasses kCustomerSevenOne = {NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, TRUE, FALSE};

// The parsers' objects carry the class parsers' tag.
template <class Stream>
CUSBStream* NewStream(UCHAR InterfaceNumber) {
  return new (NonPagedPoolNx, kTagUac1) Stream(nullptr, InterfaceNumber);
}

using K = UsbHalKind;
// kind, stereo records, 7.1 records, capture stream, headphone terminal, chip speaker terminal
const Chip094V1Variant kVariants[] = {
    {K::Hal094V1, &kUac1ChipParserClasses, &kUac1ChipSevenOneParserClasses, NewStream<CUSB094V1Capture>, &k094V1Output,
     FALSE},
    {K::HalBrannoch094V1, &kUac1ChipParserClasses, &kUac1ChipSevenOneParserClasses, NewStream<CUSBStream10Capture>,
     &kBrannoch094V1Output, FALSE},
    {K::Hal094V1B, &kCustomerStereo, &kCustomerSevenOne, NewStream<CUSB094V1Capture>, &k094V1Output, TRUE},
    {K::Hal094V1C, &kCustomerStereo, &kCustomerSevenOne, NewStream<CUSB094V1Capture>, &k094V1Output, FALSE},
    {K::Hal094V1D, &kCustomerStereo, &kCustomerSevenOne, NewStream<CUSB094V1Capture>, &k094V1Output, FALSE},
    // The Duvik feature unit is the customer one under another name.
    {K::HalDuvik094V1, &kCustomerStereo, &kCustomerSevenOne, NewStream<CUSB094V1Capture>, &k094V1Output, FALSE},
};

const Chip094V1Variant& VariantOf(UsbHalKind Kind) {
  for (const Chip094V1Variant& variant : kVariants) {
    if (variant.Kind == Kind) {
      return variant;
    }
  }
  return kVariants[0];  // only the family's rows name this class
}

}  // namespace

CHal094V1::CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode), m_Variant(VariantOf(Row.Kind)) {
  m_ParserClasses = m_Variant.Stereo;
}

NTSTATUS CHal094V1::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal094V1::UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  m_ParserClasses = GetRenderChannelCount() == kSevenOneChannels ? m_Variant.SevenOne : m_Variant.Stereo;
  return CChipHal10::UsbParseAudioStream10Interface(Configuration, Interface, Length);
}

CUSBStream* CHal094V1::NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) {
  PAGED_CODE();
  if (!Render) {
    return m_Variant.NewCapture(InterfaceNumber);
  }
  return GetRenderChannelCount() == kSevenOneChannels ? NewStream<CUSB094V1Render>(InterfaceNumber)
                                                      : NewStream<CUSBStream10Render>(InterfaceNumber);
}

NTSTATUS CHal094V1::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      if (DescriptorTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB094V1InputTerminalUnit(nullptr, provisionalId),
                              [&](CUSB094V1InputTerminalUnit* unit) { return unit->Init(Descriptor, this); });
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = DescriptorTerminalType(Descriptor);
      if (type == kUsbTerminalHeadphones) {
        return CreateChipOutputTerminal(Descriptor, *m_Variant.Headphones, kTerminalHeadphone);
      }
      if (type == kUsbTerminalSpeaker && m_Variant.ChipSpeaker) {
        return CreateChipOutputTerminal(Descriptor, k094V1Output, kTerminalSpeaker);
      }
      break;
    }
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// The render side is 7.1 once a chip terminal was met, even one that then failed.
NTSTATUS CHal094V1::CreateChipOutputTerminal(const UCHAR* Descriptor, const Chip094V1OutputKind& Kind, ULONG Index) {
  PAGED_CODE();
  SetRenderChannelCount(kSevenOneChannels);
  return AddControlUnit(
      new (NonPagedPoolNx, kTagUac1) CUSB094V1OutputTerminalUnit(nullptr, m_UsbUnits->GetCount(), Kind),
      [&](CUSB094V1OutputTerminalUnit* unit) { return unit->Init(Descriptor, this, Index, kChipEffectFlag); });
}
