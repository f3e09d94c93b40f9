// The 352Q chip's terminals: its microphone is the 4M31 one under the chip's pool tag, failing
// on a jack list it cannot read; its speaker or headphone output terminal answers from a type
// list of its own as the 4M31 terminals do, but builds its nodes without asking the device or
// "Settings", with fixed device information, and carries the chip's effect unit.
// PASSIVE_LEVEL; no lock of their own.
#pragma once

#include "chips/4m31/USB4M31Units.h"

extern const Chip4M31TerminalNames k352QTerminals;
using CUSB352QInputTerminal = CChip4M31InputTerminal<k352QTerminals>;

class CUSB352QOutputTerminal final : public Chip4M31Terminal<CUSB10OutputTerminalUnit> {
 public:
  CUSB352QOutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // Headphone: its type is headphones, else speaker; AddSpdif: S/PDIF is a second type.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, BOOLEAN AddSpdif, BOOLEAN Headphone);

 private:
  NTSTATUS InitOutputTerminal(CAudioHal* Hal) override;
  NTSTATUS CreateNodes(CAudioHal* Hal, ULONG* NextId);
  // Without memory for it the terminal goes on without one.
  NTSTATUS AddEffectUnit(CAudioHal* Hal, ULONG Id);
};
