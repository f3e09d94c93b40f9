// Ab093V1 family Audio Control parser; paged, PASSIVE_LEVEL.
#include "chips/ab093v1/HalAb093V1.h"

#include "common/PoolTag.h"
#include "chips/4m62/USB4M62Units.h"
#include "chips/ab093v1/USBAb093V1Units.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"

namespace {

// Only the feature unit with this bUnitID gets the family's class; every other feature unit goes
// to the base parser.
constexpr UCHAR kFamilyFeatureUnit = 2;

using K = UsbHalKind;
const ChipAb093V1Variant kVariants[] = {
    {K::HalAb093V1, FALSE},
    {K::HalJVR093V1WQK, TRUE},
    {K::HalCalvane093V1, TRUE},
};

// A kind missing from kVariants gets the first row, whose SilentSelectors is FALSE.
const ChipAb093V1Variant& VariantOf(UsbHalKind Kind) {
  for (const ChipAb093V1Variant& variant : kVariants) {
    if (variant.Kind == Kind) {
      return variant;
    }
  }
  return kVariants[0];  // only the family's rows name this class
}

}  // namespace

CHalAb093V1::CHalAb093V1(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode), m_Variant(VariantOf(Row.Kind)) {
  m_ParserClasses = &k4M62ParserClasses;
}

NTSTATUS CHalAb093V1::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHalAb093V1::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  // The unit count before this unit is added, e.g. 3 after three units, is the id passed to the
  // new unit.
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  // Only subtypes up to the output terminal's are read for a terminal type; any other subtype
  // traces 0.
  HalTraceInfo("%s::UsbParseAudioControl10Interface subtype %u id %u type 0x%04X", ClassName(), Descriptor[2],
               Descriptor[3], Descriptor[2] <= kUac1OutputTerminal ? UacTerminalType(Descriptor) : 0);
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      // Input terminals of any other type fall through to the base parser.
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB093V1InputTerminal(nullptr, provisionalId), init);
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = UacTerminalType(Descriptor);
      if (type == kUsbTerminalSpeaker || type == kUsbTerminalHeadphones) {
        return CreateOutputTerminal(Descriptor, type == kUsbTerminalHeadphones);
      }
      break;
    }
    case kUac1SelectorUnit:
      // Only the rows with SilentSelectors TRUE get the selector that never switches; the others
      // go to the base parser.
      if (m_Variant.SilentSelectors) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB093V1SelectorUnit(nullptr, provisionalId), init);
      }
      break;
    case kUac1FeatureUnit:
      if (UacUnitDescriptor(UsbDescriptorView{Descriptor, Descriptor[0]}).bUnitID == kFamilyFeatureUnit) {
        return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CAb093V1FeatureUnit(nullptr, provisionalId), init);
      }
      break;
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

NTSTATUS CHalAb093V1::CreateOutputTerminal(const UCHAR* Descriptor, BOOLEAN Headphones) {
  PAGED_CODE();
  // Spdif is always FALSE here, so the type list is {1} or {2} and never holds the S/PDIF index 3.
  return AddControlUnit(new (NonPagedPoolNx, kTagUac1) CUSB093V1OutputTerminal(nullptr, m_UsbUnits->GetCount()),
                        [&](CUSB093V1OutputTerminal* unit) { return unit->Init(Descriptor, this, FALSE, Headphones); });
}
