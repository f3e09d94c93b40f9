// The 2R58V1 chip's units: the virtual-surround headphone units its headphone feature unit
// (bUnitID 2) carries, that feature unit, and the speaker, headphone and communication-speaker
// output terminals whose one-entry type list comes from the parser.
// IRQL: PASSIVE_LEVEL (the HAL's probe, property handlers, the status thread); the effect
// units' processing as CChipEffectUnit's.
#pragma once

#include "chips/common/ChipEffectUnit.h"
#include "chips/4m31/ChipFixedOutputTerminal.h"
#include "uac2/USB20FeatureUnit.h"
#include "uac2/USB20TerminalUnits.h"

// name, buffer tag, switch at Init, switch write, variant, surround pass
inline constexpr ChipEffectTraits kChipEffectVlorSurround = {
    "CUSB20VlorSurroundHeadPhoneUnit", kTagVlor, ChipSwitchSource::DeviceThenSettings, ChipSwitchWrite::Device,
    ChipVariantPolicy::Plain,          FALSE};
// The effect runs on the host and follows the stored switch, so a refusal still switches it.
inline constexpr ChipEffectTraits kChipEffect2R58V1 = {"CUSB2R58V1EffectUnit",
                                                       kTagChip2R58,
                                                       ChipSwitchSource::DeviceThenSettings,
                                                       ChipSwitchWrite::DeviceIgnoringRefusal,
                                                       ChipVariantPolicy::Selection,
                                                       FALSE};

using CUSB20VlorSurroundHeadPhoneUnit = CChipEffect<kChipEffectVlorSurround>;
using CUSB2R58V1EffectUnit = CChipEffect<kChipEffect2R58V1>;

// Every feature unit of the 2R58V1 classes. Mute gates nothing; unit 2 gets the 2R58V1 effect
// unit before its mute and the surround unit after its other controls.
class CUSB2R58V1FeatureUnit final : public CUSB20FeatureUnit {
 public:
  CUSB2R58V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  NTSTATUS InitFeatureUnit() override;
  // The vendor control refreshes the first effect unit as well.
  NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;

 private:
  template <class Unit>
  NTSTATUS AttachEffectUnit(ULONG Id);
};

// Speaker (0x0301), headphone (0x0302) and communication-speaker (0x0306) output terminals.
class CUSB2R58V1OutputTerminal final : public ChipFixedOutputTerminal<CUSB20OutputTerminalUnit> {
 public:
  CUSB2R58V1OutputTerminal(PUNKNOWN Outer, ULONG UnitId);

  // Index: the one entry of its type list.
  NTSTATUS Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index);
  // Every selector re-reads the device's terminal type and refreshes the nodes.
  NTSTATUS CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) override;
};
