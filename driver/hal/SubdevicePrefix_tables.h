// Subdevice name prefixes by terminal type index.
#pragma once

#include <wdm.h>

constexpr ULONG kSubdevicePrefixCount = 21;
extern const PCWSTR kSubdevicePrefixes[kSubdevicePrefixCount];
