// The Ab093V1 family's units: the effect unit its mute-carrying feature units create.
// IRQL: PASSIVE_LEVEL; the effect unit's processing as CChipEffectUnit's.
#pragma once

#include "ChipEffectUnit.h"

// name, buffer tag, switch at Init, switch write, variant, surround pass
// The effect runs on the host and follows the stored switch, so a refusal still switches it.
inline constexpr ChipEffectTraits kChipEffectAb093V1 = {"CUSBAb093V1EffectUnit",
                                                        kTag93V1,
                                                        ChipSwitchSource::DeviceThenSettings,
                                                        ChipSwitchWrite::DeviceIgnoringRefusal,
                                                        ChipVariantPolicy::Selection,
                                                        FALSE};

using CUSBAb093V1EffectUnit = CChipEffect<kChipEffectAb093V1>;
