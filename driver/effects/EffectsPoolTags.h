// Pool tags of the effects library and the channel-conversion unit.
#pragma once

#include "common/PoolTag.h"

constexpr ULONG kTagIpp = MakePoolTag("IPP ");   // the primitives' memory (DspAllocatorHooks)
constexpr ULONG kTagSrHp = MakePoolTag("SrHp");  // channel-conversion unit
constexpr ULONG kTagUac2 = MakePoolTag("UAC2");  // channel-conversion limiter
constexpr ULONG kTagHrtf = MakePoolTag("HRTF");  // HRTF engine
constexpr ULONG kTagRp3d = MakePoolTag("RP3D");  // HRTF engine work area
constexpr ULONG kTagVshp = MakePoolTag("VSHP");  // surround engine
