// The 4M62 chip's units: its feature unit, whose vendor control 140 (the chip's sound effect
// switch) is the chip effect unit, and the parser record a 4M62 HAL names so that its parsers
// create these feature units and 7.1 render formats.
// IRQL: PASSIVE_LEVEL (the HAL's probe); the effect unit's processing as CChipEffectUnit's.
#pragma once

#include "chips/common/ChipEffectUnit.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/Uac1ParserClasses.h"

// name, buffer tag, switch at Init, switch write, variant, surround pass
inline constexpr ChipEffectTraits kChipEffect4M62 = {
    "CUSB4M62EffectUnit",     kTagVlor, ChipSwitchSource::DeviceThenSettings, ChipSwitchWrite::Device,
    ChipVariantPolicy::Plain, FALSE};

using CUSB4M62EffectUnit = CChipEffect<kChipEffect4M62>;

class CUSB4M62FeatureUnit : public CUSB10FeatureUnit {
 public:
  CUSB4M62FeatureUnit(PUNKNOWN Outer, ULONG UnitId);

  // A unit without mute is refused before anything is created, whatever else it has.
  NTSTATUS InitFeatureUnit() override;

 protected:
  NTSTATUS CreateDeviceSwitch(ULONG Control, ULONG Id) override;
};

// Feature units of this class, 7.1 render formats, no vendor quirks (the 4M62 row of the chip
// HAL family names its stream classes).
extern const Uac1ParserClasses k4M62ParserClasses;
