// The 5W72 chip's terminals, the 4M31's with the chip's own requests and pool tag. The
// microphone also fails when the jack list it asks for does not come the second time; the
// output keeps its own current type, but its type list and jacks are the class terminal's,
// read from the device, and a type the device lists can be set too. PASSIVE_LEVEL; no lock of
// their own.
#pragma once

#include "chips/4m31/USB4M31Units.h"

// The chip's names and tag; its microphone is the 4M31 one under them.
extern const Chip4M31TerminalNames k5W72Terminals;
using CUSB5W72InputTerminal = CChip4M31InputTerminal<k5W72Terminals>;

// Speaker (0x0301), headphone (0x0302) and headset (0x0402) output terminals.
class CUSB5W72OutputTerminal final : public Chip4M31OutputTerminalCore {
 public:
  CUSB5W72OutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // The types and jacks the device lists, which its nodes stand for; only the current type
  // is the terminal's own.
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
  // A buffer smaller than the entry's records is STATUS_BUFFER_TOO_SMALL.
  NTSTATUS GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) override;
};
