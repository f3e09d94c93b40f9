// 094V1 family parsers; paged, PASSIVE_LEVEL.
#include "chips/094v1/Hal094V1.h"

#include "common/PoolTag.h"
#include "chips/094v1/USB094V1Units.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"

namespace {

// Passed as EffectFlag to every chip output terminal. A nonzero value makes the terminal attach
// its effect unit in AddUnitsAfterNodes.
constexpr ULONG kChipEffectFlag = 1;

// descriptor type, terminal-type index, terminal class
const Chip094V1OutputRow kHeadphones[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &k094V1Output}};
// On the 094V1B both headphone and speaker descriptors get the chip terminal. The other rows match
// headphones only.
const Chip094V1OutputRow kHeadphonesAndSpeaker[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &k094V1Output},
                                                    {kUsbTerminalSpeaker, kTerminalSpeaker, &k094V1Output}};
const Chip094V1OutputRow kBrannochHeadphones[] = {{kUsbTerminalHeadphones, kTerminalHeadphone, &kBrannoch094V1Output}};

// Expands to the array and its element count, filling a variant's Outputs and OutputCount
// together.
#define OUTPUTS(table) table, ULONG(sizeof(table) / sizeof(table[0]))
using K = UsbHalKind;
// kind, feature unit, chip terminal outputs (the Duvik feature unit is the customer one under
// another name)
const Chip094V1Variant kVariants[] = {
    {K::Hal094V1, NewUac1FeatureUnit<CUSB10FeatureUnit>, OUTPUTS(kHeadphones)},
    {K::HalBrannoch094V1, NewUac1FeatureUnit<CUSB10FeatureUnit>, OUTPUTS(kBrannochHeadphones)},
    {K::Hal094V1B, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kHeadphonesAndSpeaker)},
    {K::Hal094V1C, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kHeadphones)},
    {K::Hal094V1D, NewUac1FeatureUnit<CUSBAb094V1FeatureUnit>, OUTPUTS(kHeadphones)},
    {K::HalDuvik094V1, NewUac1FeatureUnit<CUSBDuvik094V1FeatureUnit>, OUTPUTS(kHeadphones)},
};

}  // namespace

// Linear search in which the first row with the kind wins. An unlisted kind falls back to row 0,
// so the table must hold at least one row.
const Chip094V1Variant& Chip094V1VariantOf(const Chip094V1Variant* Variants, ULONG Count, UsbHalKind Kind) {
  for (ULONG i = 0; i < Count; ++i) {
    if (Variants[i].Kind == Kind) {
      return Variants[i];
    }
  }
  return Variants[0];  // only the family's rows name this class
}

// Picks this file's table by the row's kind and hands the result to the protected constructor.
CHal094V1::CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CHal094V1(Row, OuterUnknown, VendorId, ProductId, Mode,
                Chip094V1VariantOf(kVariants, ULONG(sizeof(kVariants) / sizeof(kVariants[0])), Row.Kind)) {}

// Render formats are stereo until a chip terminal makes them 7.1; neither takes the vendor quirks.
CHal094V1::CHal094V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode,
                     const Chip094V1Variant& Variant)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode),
      m_Variant(Variant),
      m_Stereo{Variant.NewFeatureUnit, FALSE, FALSE},
      m_SevenOne{Variant.NewFeatureUnit, TRUE, FALSE} {
  // The streams carry the class parsers' tag.
  SetRenderSide(&m_Stereo, &m_SevenOne, kTagUac1);
}

NTSTATUS CHal094V1::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  // The whole interface goes to ParseControlDescriptors, and the chip-specific choices are made in
  // CreateControlUnit.
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal094V1::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  // The unit is given the unit count before it is added as its id.
  const ULONG provisionalId = m_UsbUnits->GetCount();
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      // Only microphone input terminals get the chip class. Every other input terminal falls
      // through to CChipHal10.
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB094V1InputTerminalUnit(nullptr, provisionalId),
                              [&](CUSB094V1InputTerminalUnit* unit) { return unit->Init(Descriptor, this); });
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = UacTerminalType(Descriptor);
      // The first output row whose type matches wins. An output type not in the variant's rows is
      // created by CChipHal10.
      for (ULONG i = 0; i < m_Variant.OutputCount; ++i) {
        if (m_Variant.Outputs[i].Type == type) {
          return CreateChipOutputTerminal(Descriptor, m_Variant.Outputs[i]);
        }
      }
      break;
    }
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// The render side is 7.1 once a chip terminal was met, even one that then failed.
NTSTATUS CHal094V1::CreateChipOutputTerminal(const UCHAR* Descriptor, const Chip094V1OutputRow& Output) {
  PAGED_CODE();
  SetRenderChannelCount(kChipSevenOneChannels);
  // The row supplies the terminal class and its terminal-type index. Every chip terminal here gets
  // kChipEffectFlag, so each one attaches its effect unit.
  return AddControlUnit(
      new (NonPagedPoolNx, kTagUac1) CUSB094V1OutputTerminalUnit(nullptr, m_UsbUnits->GetCount(), *Output.Kind),
      [&](CUSB094V1OutputTerminalUnit* unit) { return unit->Init(Descriptor, this, Output.Index, kChipEffectFlag); });
}
