// The 5W72 chip's terminals. The microphone answers from a one-entry type list of its own with
// a fixed pink jack and keeps the jack list the chip reports; the speaker, headphone or headset
// output keeps an own current type that only the types it was made for can take, while its
// type list and jacks are the class terminal's, read from the device. The speaker and headphone outputs carry the chip
// effect unit. PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "USB4M31Units.h"

// Microphone input terminals (0x0201).
class CUSB5W72InputTerminal final : public Chip4M31Terminal<CUSB10InputTerminalUnit> {
 public:
  CUSB5W72InputTerminal(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal);

 protected:
  // The chip's jack list: none, or no answer, leaves it empty; a list that does not arrive
  // the second time fails the terminal.
  NTSTATUS InitJacks(CAudioHal* Hal, ULONG TypeIndex) override;
};

// Speaker (0x0301), headphone (0x0302) and headset (0x0402) output terminals.
class CUSB5W72OutputTerminal final : public Chip4M31Terminal<CUSB10OutputTerminalUnit> {
 public:
  CUSB5W72OutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // Index: the terminal-type index of the descriptor's type; EffectUnit: the terminal carries
  // the chip effect unit for control 140.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit);

  // The types and jacks the device lists, which its nodes stand for; only the current type
  // and its selection are the terminal's own.
  NTSTATUS GetTerminalTypeCount(ULONG* Count) override { return CUSB10OutputTerminalUnit::GetTerminalTypeCount(Count); }
  NTSTATUS GetTerminalTypeValueArray(ULONG* Indexes) override {
    return CUSB10OutputTerminalUnit::GetTerminalTypeValueArray(Indexes);
  }
  // A type of its own or one the device lists becomes current and is stored; the device is
  // not asked.
  NTSTATUS SetTerminalTypeValue(ULONG Index) override;
  NTSTATUS GetJackCount(ULONG* Count, ULONG Entry) override {
    return CUSB10OutputTerminalUnit::GetJackCount(Count, Entry);
  }
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override {
    return CUSB10OutputTerminalUnit::GetJackDescription(Size, Records, Entry);
  }

 protected:
  BOOLEAN AcceptsReportedType(USHORT Type) const override;
  // Every node carries the device information of the terminal's current type.
  ULONG NodeInfoIndex(ULONG) const override { return m_CurrentIndex; }
  void StartIndexChosen() override { m_Types.SetCurrent(m_CurrentIndex); }
  // The effect unit; without memory for it the terminal goes on without one.
  NTSTATUS AddUnitsAfterNodes(CAudioHal* Hal) override;

 private:
  BOOLEAN m_EffectUnit = FALSE;
};
