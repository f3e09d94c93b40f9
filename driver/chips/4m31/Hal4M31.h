// CHal4M31 and its B and C variants (their rows of the chip HAL family): the 4M31 Audio Control
// parser, which makes the chip's feature units and terminals and refuses output terminals the
// chip does not have. Streaming is parsed by the class parser with the family's stream classes.
// The chips that share the 4M31 terminals (5H83, 5H84) parse their Audio Control interface with
// the same dispatch over their own unit classes. PASSIVE_LEVEL.
#pragma once

#include <type_traits>

#include "chips/hal/ChipHal.h"
#include "chips/4m31/USB4M31Units.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"

// The Audio Control walk of the class parser with a chip's unit set: its feature unit for every
// feature unit, its microphone terminal for 0x0201 inputs, its output terminal for the types the
// 4M31 has, the class units for the rest and a refusal for any other output terminal. Units
// names the classes (FeatureUnit, InputTerminal, OutputTerminal) and the tag (Tag) they are
// allocated with; a FeatureUnit of void leaves feature units to the class parser.
template <class Units>
class CChip4M31ControlHal : public CChipHal10 {
 public:
  using CChipHal10::CChipHal10;

  // The class walk, which the family replaces, with the chip's own units.
  NTSTATUS UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) override {
    PAGED_CODE();
    return this->ParseControlDescriptors(Interface, Length);
  }

 protected:
  NTSTATUS CreateControlUnit(const UCHAR* Descriptor) override;
};

template <class Units>
NTSTATUS CChip4M31ControlHal<Units>::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, Units::Tag) typename Units::InputTerminal(nullptr, provisionalId),
                              init);
      }
      break;
    case kUac1OutputTerminal: {
      const USHORT type = UacTerminalType(Descriptor);
      const ULONG index = Chip4M31OutputTerminalIndex(type);
      if (index != kTerminalTypeIndexCount) {
        return AddControlUnit(
            new (NonPagedPoolNx, Units::Tag) typename Units::OutputTerminal(nullptr, provisionalId),
            [&](auto* unit) { return unit->Init(Descriptor, this, index, Chip4M31OutputTerminalHasEffect(type)); });
      }
      if (type != kUsbTerminalStreaming) {
        HalTraceError("%s::UsbParseAudioControl10Interface output terminal type 0x%04X", this->ClassName(), type);
        return STATUS_UNSUCCESSFUL;
      }
      break;
    }
    case kUac1FeatureUnit:
      if constexpr (!std::is_void_v<typename Units::FeatureUnit>) {
        return AddControlUnit(new (NonPagedPoolNx, Units::Tag) typename Units::FeatureUnit(nullptr, provisionalId),
                              init);
      }
      break;
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// The 4M31's units, allocated with its tag.
struct Chip4M31Units {
  using FeatureUnit = CUSB4M31FeatureUnit;
  using InputTerminal = CUSB4M31InputTerminal;
  using OutputTerminal = CUSB4M31OutputTerminal;
  static constexpr ULONG Tag = kTagChip4M31;
};

class CHal4M31 final : public CChip4M31ControlHal<Chip4M31Units> {
 public:
  CHal4M31(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode);
};
