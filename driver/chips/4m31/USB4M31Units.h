// The 4M31 chip's descriptor units: its feature unit (volume set without rounding, no unit for
// the vendor effect switch) and its microphone and headphone, speaker or headset terminals,
// which keep a terminal-type list of their own and answer every TerminalInterface operation
// from it with a fixed jack record in the terminal's colour. The 5H83 and 5H84 chips reuse the
// two terminals. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "chips/common/ChipEffectUnit.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/USB10OutputTerminalUnit.h"
#include "uac1/USB10Units.h"
#include "uac1/Uac1Jacks.h"

class CUSB4M31FeatureUnit final : public CUSB10FeatureUnit {
 public:
  CUSB4M31FeatureUnit(PUNKNOWN Outer, ULONG UnitId);
};

// One jack of a fixed jack record: its channels and colour (the other words are the same for
// every chip jack).
struct ChipJack {
  ULONG ChannelMapping;
  ULONG Color;
};
// The jacks of one terminal-type index, in the order they are reported.
struct ChipJackSet {
  ULONG Index;
  const ChipJack* Jacks;
  ULONG Count;
};
// What a terminal kind answers: the indexes that have jacks, and their jacks.
struct Chip4M31TerminalKind {
  const ChipJackSet* Sets;
  ULONG SetCount;
};

// The front pair in green and the microphone in pink, as most chip terminals report them.
inline constexpr ChipJack kChipJackFrontGreen[] = {{0x3, 0x00FF00}};
inline constexpr ChipJack kChipJackMicrophonePink[] = {{0x3, 0xFF0080}};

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
  // Whole records for an entry with jacks, or an error with nothing written; a non-zero
  // "SetJackConnect" reports them connected.
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry, PDEVICE_OBJECT Device) const;

  static constexpr ULONG kCapacity = 4;

 private:
  const ChipJackSet* JacksOf(ULONG Entry) const;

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
  // A device that lists several types gets a node for each, which reads its type from the own
  // list: the list takes over the device's types. One listed type leaves the parser's entry.
  void AdoptListedTypes() {
    ULONG count = 0;
    this->ClassTerminal::GetTerminalTypeCount(&count);
    if (count < 2) {
      return;
    }
    m_Types.Clear();
    for (ULONG i = 0; i < count && NT_SUCCESS(m_Types.Append(this->m_TypeIndexes[i])); ++i) {}
  }

  Chip4M31TerminalTypes m_Types;
};

// What sets apart the chips that share these terminals: the output terminal's trace name, the
// requests (their Tag: what the terminals allocate, effect unit included), the output
// terminal's jacks, the types the device may report as its current one, and whether a jack
// list the device answers but fails to deliver fails the microphone.
struct Chip4M31TerminalNames {
  const char* Output;
  UacTerminalRequests Requests;
  const Chip4M31TerminalKind* OutputJacks;
  const USHORT* ReportedTypes;
  ULONG ReportedTypeCount;
  BOOLEAN JackReadFailureFails;
};

// The 4M31's output jacks (speaker, headphones and headset, one green jack each) and the types
// its devices may report; the chips without jacks of their own share them.
extern const Chip4M31TerminalKind k4M31OutputJacks;
inline constexpr ULONG k4M31ReportedTypeCount = 3;
extern const USHORT k4M31ReportedTypes[k4M31ReportedTypeCount];

// Microphone input terminals (0x0201); other chips' microphones are this one with their names.
class Chip4M31InputTerminalCore : public Chip4M31Terminal<CUSB10InputTerminalUnit> {
 public:
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

 protected:
  Chip4M31InputTerminalCore(PUNKNOWN Outer, ULONG UnitId, const Chip4M31TerminalNames& Names);
  // The device's jack list is asked for but never needed: no answer leaves no records.
  NTSTATUS InitJacks(CAudioHal* Hal, ULONG TypeIndex) override;

 private:
  const Chip4M31TerminalNames& m_Names;
};

// name, buffer tag, switch at Init, switch write, variant, surround pass
inline constexpr ChipEffectTraits kChipEffect4M31 = {"CUSB4M31EffectUnit",           kTagVlor,
                                                     ChipSwitchSource::SettingsOnly, ChipSwitchWrite::SettingsOnly,
                                                     ChipVariantPolicy::Plain,       FALSE};

// The chip effect unit of the speaker and headphone terminals: its switch lives only in
// "Settings", the device never hears of it.
using CUSB4M31EffectUnit = CChipEffect<kChipEffect4M31>;

// Speaker (0x0301), headphone (0x0302) and headset (0x0402) output terminals.
class Chip4M31OutputTerminalCore : public Chip4M31Terminal<CUSB10OutputTerminalUnit> {
 public:
  // Index: the terminal-type index its descriptor type gives; EffectUnit: the terminal carries
  // the chip effect unit for control 140.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit);

 protected:
  Chip4M31OutputTerminalCore(PUNKNOWN Outer, ULONG UnitId, const Chip4M31TerminalNames& Names);
  BOOLEAN AcceptsReportedType(USHORT Type) const override;
  // Every node carries the device information of the terminal's current type.
  ULONG NodeInfoIndex(ULONG) const override { return m_CurrentIndex; }
  // The stored, default or device's index the class terminal settled on is the own one too.
  void StartIndexChosen() override {
    AdoptListedTypes();
    m_Types.SetCurrent(m_CurrentIndex);
  }
  // The effect unit; without memory for it the terminal goes on without one.
  NTSTATUS AddUnitsAfterNodes(CAudioHal* Hal) override;

 private:
  const Chip4M31TerminalNames& m_Names;
  BOOLEAN m_EffectUnit = FALSE;
};

// One chip's terminal classes: the shared terminals under the chip's names and tag.
template <const Chip4M31TerminalNames& Names>
class CChip4M31InputTerminal final : public Chip4M31InputTerminalCore {
 public:
  CChip4M31InputTerminal(PUNKNOWN Outer, ULONG UnitId) : Chip4M31InputTerminalCore(Outer, UnitId, Names) {}
};
template <const Chip4M31TerminalNames& Names>
class CChip4M31OutputTerminal final : public Chip4M31OutputTerminalCore {
 public:
  CChip4M31OutputTerminal(PUNKNOWN Outer, ULONG UnitId) : Chip4M31OutputTerminalCore(Outer, UnitId, Names) {}
};

extern const Chip4M31TerminalNames k4M31TerminalNames;
using CUSB4M31InputTerminal = CChip4M31InputTerminal<k4M31TerminalNames>;
using CUSB4M31OutputTerminal = CChip4M31OutputTerminal<k4M31TerminalNames>;

// The terminal-type index of a 4M31 output terminal's type, or kTerminalTypeIndexCount for a
// type the chip does not have.
ULONG Chip4M31OutputTerminalIndex(USHORT TerminalType);
// Whether a 4M31 output terminal of this type carries the chip effect unit.
BOOLEAN Chip4M31OutputTerminalHasEffect(USHORT TerminalType);
