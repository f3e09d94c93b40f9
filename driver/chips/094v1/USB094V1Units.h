// The 094V1 family's descriptor units: microphone and headphone (or speaker) terminals that
// answer from a one-entry type list of their own, as the 4M31 terminals do, but fail where
// those report nothing; the customer feature units whose volume floors to the device's grid;
// and the Brannoch headphone terminal's effect unit, which runs the surround effect as well.
// PASSIVE_LEVEL; no lock of their own (the effect units' processing as CChipEffectUnit's).
#pragma once

#include "chips/common/ChipEffectUnit.h"
#include "chips/4m31/USB4M31Units.h"

// name, buffer tag, switch at Init, switch write, variant, surround pass
inline constexpr ChipEffectTraits kChipEffectBrannoch094V1 = {
    "CUSBBrannoch094V1SurroundUnit", kTagVlor, ChipSwitchSource::SettingsOnly, ChipSwitchWrite::SettingsOnly,
    ChipVariantPolicy::Plain,        TRUE};

using CUSBBrannoch094V1SurroundUnit = CChipEffect<kChipEffectBrannoch094V1>;

// The feature unit of the customer variants: the class unit with a volume that sends the grid
// step at or below the request (the Duvik unit differs in its name only).
class CUSBAb094V1FeatureUnit final : public CUSB10FeatureUnit {
 public:
  CUSBAb094V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId);
};
using CUSBDuvik094V1FeatureUnit = CUSBAb094V1FeatureUnit;

// Microphone input terminals (0x0201): no jack request, a fixed pink jack.
class CUSB094V1InputTerminalUnit final : public Chip4M31Terminal<CUSB10InputTerminalUnit> {
 public:
  CUSB094V1InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);
  // An entry without a jack counts 0 and fails.
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override;

 protected:
  NTSTATUS InitJacks(CAudioHal*, ULONG) override { return STATUS_SUCCESS; }
};
// The Brannoch variant's microphone differs in its name only.
using CUSBBrannoch094V1InputTerminalUnit = CUSB094V1InputTerminalUnit;

// What sets an output terminal class of the family apart: the reported types it can be, the
// effect unit it adds, its jacks, whose device information its nodes carry, and what a jack
// position it does not list answers.
struct Chip094V1OutputKind {
  const char* Name;
  const USHORT* Types;
  ULONG TypeCount;
  CChipEffectUnit* (*NewEffectUnit)(ULONG UnitId);
  const Chip4M31TerminalKind* Jacks;
  BOOLEAN NodeInfoPerEntry;  // each node its own entry's type; else the current type
  NTSTATUS UnlistedJack;
};

template <class Unit>
CChipEffectUnit* NewChip094V1EffectUnit(ULONG UnitId) {
  return new (NonPagedPoolNx, kTag94V1) Unit(nullptr, UnitId);
}

// The headphone and speaker jacks, green.
extern const Chip4M31TerminalKind kChip094V1OutputJacks;

// Headphone output terminals (and the 094V1B's speaker), with the chip effect unit when the
// parser sets the effect flag.
class CUSB094V1OutputTerminalUnit final : public Chip4M31Terminal<CUSB10OutputTerminalUnit> {
 public:
  CUSB094V1OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const Chip094V1OutputKind& Kind);

  // Index: the terminal-type index of its descriptor type.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, ULONG EffectFlag);
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override;
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override;

 protected:
  BOOLEAN AcceptsReportedType(USHORT Type) const override;
  ULONG NodeInfoIndex(ULONG Entry) const override {
    return m_Kind.NodeInfoPerEntry ? m_TypeIndexes[Entry] : m_CurrentIndex;
  }
  void StartIndexChosen() override;
  NTSTATUS AddUnitsAfterNodes(CAudioHal* Hal) override;

 private:
  const Chip094V1OutputKind& m_Kind;
  ULONG m_EffectFlag = 0;
};

// headphones and speakers; the Brannoch variant's headphones only
extern const Chip094V1OutputKind k094V1Output;
extern const Chip094V1OutputKind kBrannoch094V1Output;
