// 7J14 and 7J29 Audio Control parser; paged, PASSIVE_LEVEL.
#include "chips/7j14/Hal7J14.h"

#include "common/PoolTag.h"
#include "chips/7j14/USB7J14Units.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"

namespace {

// Only a device with this vendor id gets the headphone rewrite in CreateOutputTerminal, and only
// on a row whose variant asks for it.
constexpr USHORT kRewriteVendor = 0x1B1C;
constexpr UCHAR kRewriteTerminal = 6;
// A descriptor's length is its first byte, so no descriptor is longer than 255 bytes, and the
// stack copy in CreateOutputTerminal holds any one whole.
constexpr ULONG kMaxDescriptorBytes = 255;

// The parser classes are handed to the base HAL in the constructor; their feature-unit factory
// makes the plain class feature unit.
const Uac1ParserClasses k7J14ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

// volume kind, device switch, tag of the sub-units
const Uac1FeatureVariant k7J14Feature = {VolumeKind::Volume, FALSE, kTag8E06, TRUE};
// The 7J29's feature units and terminals allocate with the 7J29's own tag; the 7J14's use
// kTag8E06.
const Uac1FeatureVariant k7J29Feature = {VolumeKind::Volume, FALSE, kTagChip7J29, TRUE};
constexpr UacTerminalRequests k7J14Terminals = Uac1VendorTerminalRequests(kTag8E06);
constexpr UacTerminalRequests k7J29Terminals = Uac1VendorTerminalRequests(kTagChip7J29);

// unit id, level mapping
const Chip7J14FeatureId k7J14FeatureIds[] = {
    {9, &kChip7J14Unit09},  {10, &kChip7J14Unit10}, {11, &kChip7J14Unit10},
    {12, &kChip7J14Unit10}, {13, &kChip7J14Unit13}, {14, &kChip7J14Unit13},
};
// The 7J29 maps only ids 9, 10 and 13, so its units 11, 12 and 14, if present, become plain class
// feature units.
const Chip7J14FeatureId k7J29FeatureIds[] = {
    {9, &kChip7J29Unit09},
    {10, &kChip7J29Unit10},
    {13, &kChip7J29Unit13},
};

// Expands to the table and its element count, filling FeatureIds and FeatureIdCount in one
// argument.
#define IDS(table) table, ULONG(sizeof(table) / sizeof(table[0]))
// kind, feature units, terminals, feature unit ids, speaker 6 is headphones
const Chip7J14Variant kVariants[] = {
    {UsbHalKind::Hal7J14, &k7J14Feature, &k7J14Terminals, IDS(k7J14FeatureIds), FALSE},
    {UsbHalKind::Hal7J29, &k7J29Feature, &k7J29Terminals, IDS(k7J29FeatureIds), TRUE},
};

// A linear search of the two rows by the HAL row's kind.
const Chip7J14Variant& VariantOf(UsbHalKind Kind) {
  for (const Chip7J14Variant& variant : kVariants) {
    if (variant.Kind == Kind) {
      return variant;
    }
  }
  // An unknown kind falls back to the 7J14's row.
  return kVariants[0];  // only the family's rows name this class
}

// Returns the unit id's level mapping, or nullptr when the chip gives that id none, for example id
// 11 on a 7J29.
const Chip7J14LevelMapping* LevelsOf(const Chip7J14Variant& Variant, UCHAR UnitId) {
  for (ULONG i = 0; i < Variant.FeatureIdCount; ++i) {
    if (Variant.FeatureIds[i].UnitId == UnitId) {
      return Variant.FeatureIds[i].Levels;
    }
  }
  return nullptr;
}

}  // namespace

// m_Variant refers into the static variant table, so it outlives the HAL; m_Tag comes from the
// row, not from the variant.
CHal7J14::CHal7J14(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode), m_Variant(VariantOf(Row.Kind)), m_Tag(Row.Tag) {
  m_ParserClasses = &k7J14ParserClasses;
}

NTSTATUS CHal7J14::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  // The class descriptor walk, which calls CreateControlUnit below for each unit descriptor it
  // meets.
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal7J14::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  // The unit's id is its position in the unit list at creation: with five units already added,
  // this one is 4 + 1 = 5th, id 5.
  const ULONG provisionalId = m_UsbUnits->GetCount();
  // Byte 2 of a class-specific Audio Control descriptor is its subtype; input terminals, output
  // terminals and feature units get the chip's classes, and every other subtype goes to the base
  // parser.
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      return AddControlUnit(new (NonPagedPoolNx, m_Tag)
                                CUSB7J14InputTerminal(nullptr, provisionalId, *m_Variant.Terminals),
                            [&](CUSB7J14InputTerminal* unit) { return unit->Init(Descriptor, this); });
    case kUac1OutputTerminal:
      return CreateOutputTerminal(Descriptor);
    case kUac1FeatureUnit:
      return CreateFeatureUnit(Descriptor);
    default:
      return CChipHal10::CreateControlUnit(Descriptor);
  }
}

NTSTATUS CHal7J14::CreateFeatureUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  const Chip7J14LevelMapping* levels =
      LevelsOf(m_Variant, UacUnitDescriptor(UsbDescriptorView{Descriptor, Descriptor[0]}).bUnitID);
  // An id the variant does not map gets the class feature unit with its default variant, not the
  // chip's.
  if (levels == nullptr) {
    return AddControlUnit(new (NonPagedPoolNx, m_Tag) CUSB10FeatureUnit(nullptr, provisionalId), init);
  }
  return AddControlUnit(
      new (NonPagedPoolNx, m_Tag) CUSB7J14FeatureUnit(nullptr, provisionalId, *m_Variant.Feature, *levels), init);
}

// The vendor's headsets declare their headphone output 6 as a speaker.
NTSTATUS CHal7J14::CreateOutputTerminal(const UCHAR* Descriptor) {
  PAGED_CODE();
  UCHAR copy[kMaxDescriptorBytes];
  const UsbDescriptorView view{Descriptor, Descriptor[0]};
  const UacTerminalDescriptor terminal(view);
  // All four must hold: the 7J29's row, this vendor, terminal id 6 and a speaker type; any other
  // terminal is passed through as received.
  if (m_Variant.SpeakerSixIsHeadphones && m_VendorId == kRewriteVendor && terminal.bTerminalID == kRewriteTerminal &&
      terminal.wTerminalType == kUsbTerminalSpeaker) {
    // The caller's descriptor is left untouched; only the stack copy is patched.
    RtlCopyMemory(copy, Descriptor, view.Length);
    // wTerminalType is little-endian, low byte first.
    copy[UacTerminalDescriptor::kTerminalTypeOffset] = UCHAR(kUsbTerminalHeadphones);
    copy[UacTerminalDescriptor::kTerminalTypeOffset + 1] = UCHAR(kUsbTerminalHeadphones >> 8);
    // The copy lives on this function's stack, so it is valid only until this call returns; Init
    // below reads it within the call.
    Descriptor = copy;
  }
  return AddControlUnit(new (NonPagedPoolNx, m_Tag)
                            CUSB7J14OutputTerminal(nullptr, m_UsbUnits->GetCount(), *m_Variant.Terminals),
                        [&](CUSB7J14OutputTerminal* unit) { return unit->Init(Descriptor, this); });
}
