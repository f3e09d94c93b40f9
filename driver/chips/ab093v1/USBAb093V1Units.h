// The Ab093V1 family's units: the feature unit of unit id 2, which puts the family's effect
// unit before its mute, sends volumes floored to the device's grid and takes a vendor block
// without a length for none; the microphone and speaker or headphone terminals, whose type
// list is the parser's; and the customer variants' selector, which never switches the device.
// IRQL: PASSIVE_LEVEL (the HAL's probe, property handlers); the effect units' processing as
// CChipEffectUnit's.
#pragma once

#include "chips/common/ChipEffectUnit.h"
#include "chips/4m31/ChipFixedOutputTerminal.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/USB10Units.h"
#include "chips/4m31/USB4M31Units.h"

// name, buffer tag, switch at Init, switch write, variant, surround pass
// The effect runs on the host and follows the stored switch, so a refusal still switches it.
inline constexpr ChipEffectTraits kChipEffectAb093V1 = {"CUSBAb093V1EffectUnit",
                                                        kTag93V1,
                                                        ChipSwitchSource::DeviceThenSettings,
                                                        ChipSwitchWrite::DeviceIgnoringRefusal,
                                                        ChipVariantPolicy::Selection,
                                                        FALSE};

using CUSBAb093V1EffectUnit = CChipEffect<kChipEffectAb093V1>;

class CAb093V1FeatureUnit final : public CUSB10FeatureUnit {
 public:
  CAb093V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  // Refused without mute; the effect unit comes first and may be missing.
  NTSTATUS InitFeatureUnit() override;

 protected:
  // A vendor block whose length field is 0 reports no vendor control.
  BOOLEAN Supports(ULONG Control) const override;
  // Control 140 is the 4M62 effect unit.
  NTSTATUS CreateDeviceSwitch(ULONG Control, ULONG Id) override;

 private:
  void AddEffectUnit();
};

// Microphone input terminals (0x0201): the 4M31 terminal with the family's tag.
extern const Chip4M31TerminalNames k093V1Terminals;
using CUSB093V1InputTerminal = CChip4M31InputTerminal<k093V1Terminals>;

// Speaker (0x0301) and headphone (0x0302) output terminals.
class CUSB093V1OutputTerminal final : public ChipFixedOutputTerminal<CUSB10OutputTerminalUnit> {
 public:
  CUSB093V1OutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // The list is {2} with the headphone flag, else {1}, and 3 after it with the S/PDIF flag.
  // A terminal-type interrupt runs the class terminal's CheckUpdateUnit, on the class fields:
  // the own current type changes only through SetTerminalTypeValue.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, BOOLEAN Spdif, BOOLEAN Headphones);
};

// The customer variants' selector: a selection succeeds and changes nothing.
class CUSB093V1SelectorUnit final : public CUSB10SelectorUnit {
 public:
  CUSB093V1SelectorUnit(PUNKNOWN Outer, ULONG UnitId) : CUSB10SelectorUnit(Outer, UnitId) {}

  NTSTATUS SetSelectorValue(ULONG) override { return STATUS_SUCCESS; }
};
