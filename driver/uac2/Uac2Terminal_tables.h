// The terminal type map of the UAC2 input terminal's report of its current type.
#pragma once

#include <ntdef.h>

// As the UAC1 input terminal's map, except that an echo-suppressing speakerphone is a speakerphone.
ULONG Uac2InputTerminalIndex(USHORT TerminalType);
