// The 4M31 chip's descriptor units: its feature unit (volume set without rounding, no unit for
// the vendor effect switch) and its microphone and headphone, speaker or headset terminals,
// which keep a terminal-type list of their own and answer every TerminalInterface operation
// from it with a fixed jack record in the terminal's colour. The 5H83 and 5H84 chips reuse the
// two terminals. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "ChipEffectUnit.h"
#include "USB10FeatureUnit.h"
#include "USB10OutputTerminalUnit.h"
#include "USB10Units.h"

class CUSB4M31FeatureUnit final : public CUSB10FeatureUnit {
 public:
  CUSB4M31FeatureUnit(PUNKNOWN Outer, ULONG UnitId);
};

// What a terminal kind answers: the colour of its jack and the indexes that have a jack.
struct Chip4M31TerminalKind {
  ULONG Color;
  const ULONG* JackIndexes;
  ULONG JackIndexCount;
};

// A terminal's own type list (one entry as the parser creates them) and current index.
class Chip4M31TerminalTypes {
 public:
  explicit Chip4M31TerminalTypes(const Chip4M31TerminalKind& Kind) : m_Kind(Kind) {}

  NTSTATUS Append(ULONG Index);
  void Clear() { m_Count = 0; }
  void SetCurrent(ULONG Index) { m_Current = Index; }

  NTSTATUS GetCurrent(ULONG* Index) const;
  NTSTATUS GetCount(ULONG* Count) const;
  NTSTATUS GetArray(ULONG* Indexes) const;
  // A listed index becomes current and is stored as the unit's "UACUnit" value; nothing is
  // sent to the device. STATUS_UNSUCCESSFUL for an index not listed.
  NTSTATUS Select(ULONG Index, PDEVICE_OBJECT Device, ULONG UnitId);
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) const;
  // One whole record for an entry with a jack; a non-zero "SetJackConnect" reports it connected.
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Record, ULONG Entry, PDEVICE_OBJECT Device) const;

  static constexpr ULONG kCapacity = 4;

 private:
  BOOLEAN HasJack(ULONG Entry) const;

  const Chip4M31TerminalKind& m_Kind;
  ULONG m_Current = 0;
  ULONG m_Count = 0;
  ULONG m_Indexes[kCapacity] = {};
};

// A class terminal that answers every TerminalInterface operation from its own type list.
template <class ClassTerminal>
class Chip4M31Terminal : public ClassTerminal {
 public:
  // The class terminal's arguments pass as they are: it keeps its request set by reference.
  template <class... Arguments>
  explicit Chip4M31Terminal(const Chip4M31TerminalKind& Kind, Arguments&&... ClassArguments)
      : ClassTerminal(static_cast<Arguments&&>(ClassArguments)...), m_Types(Kind) {}

  NTSTATUS GetTerminalTypeCurrentValue(ULONG* Index) override { return m_Types.GetCurrent(Index); }
  NTSTATUS GetTerminalTypeCount(ULONG* Count) override { return m_Types.GetCount(Count); }
  NTSTATUS GetTerminalTypeValueArray(ULONG* Indexes) override { return m_Types.GetArray(Indexes); }
  NTSTATUS SetTerminalTypeValue(ULONG Index) override {
    return m_Types.Select(Index, this->m_Hal->GetDeviceObject(), this->m_UnitId);
  }
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override { return m_Types.GetJackCount(Count, Entry); }
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override {
    return m_Types.GetJackDescription(Size, Records, Entry, this->m_Hal->GetDeviceObject());
  }

 protected:
  Chip4M31TerminalTypes m_Types;
};

// Microphone input terminals (0x0201).
class CUSB4M31InputTerminal : public Chip4M31Terminal<CUSB10InputTerminalUnit> {
 public:
  CUSB4M31InputTerminal(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

 protected:
  // A chip that reuses the terminal with its own requests (and their pool tag).
  CUSB4M31InputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests);

  // The device's jack list is asked for but never needed: no answer leaves no records.
  NTSTATUS InitJacks(CAudioHal* Hal, ULONG TypeIndex) override;
};

// name, buffer tag, switch at Init, switch write, variant, surround pass
inline constexpr ChipEffectTraits kChipEffect4M31 = {"CUSB4M31EffectUnit",           kTagVlor,
                                                     ChipSwitchSource::SettingsOnly, ChipSwitchWrite::SettingsOnly,
                                                     ChipVariantPolicy::Plain,       FALSE};

// The chip effect unit of the speaker and headphone terminals: its switch lives only in
// "Settings", the device never hears of it.
using CUSB4M31EffectUnit = CChipEffect<kChipEffect4M31>;

// Speaker (0x0301), headphone (0x0302) and headset (0x0402) output terminals.
class CUSB4M31OutputTerminal : public Chip4M31Terminal<CUSB10OutputTerminalUnit> {
 public:
  CUSB4M31OutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // Index: the terminal-type index its descriptor type gives; EffectUnit: the terminal carries
  // the chip effect unit for control 140.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit);

 protected:
  BOOLEAN AcceptsReportedType(USHORT Type) const override;
  // Every node carries the device information of the terminal's current type.
  ULONG NodeInfoIndex(ULONG) const override { return m_CurrentIndex; }
  // The stored, default or device's index the class terminal settled on is the own one too.
  void StartIndexChosen() override { m_Types.SetCurrent(m_CurrentIndex); }
  // The effect unit; without memory for it the terminal goes on without one.
  NTSTATUS AddUnitsAfterNodes(CAudioHal* Hal) override;

  // A chip that reuses the terminal with its own jacks and requests; Tag is what it allocates
  // its effect unit with.
  CUSB4M31OutputTerminal(const Chip4M31TerminalKind& Kind, PUNKNOWN Outer, ULONG UnitId,
                         const UacTerminalRequests& Requests, ULONG Tag);

 private:
  BOOLEAN m_EffectUnit = FALSE;
  ULONG m_Tag;
};

// The terminal-type index of a 4M31 output terminal's type, or kTerminalTypeIndexCount for a
// type the chip does not have.
ULONG Chip4M31OutputTerminalIndex(USHORT TerminalType);
// Whether a 4M31 output terminal of this type carries the chip effect unit.
BOOLEAN Chip4M31OutputTerminalHasEffect(USHORT TerminalType);
