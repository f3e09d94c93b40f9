// Per-unit registry values under "Settings": one per channel and terminal type index
// ("Unit10_ 2_1": unit 10, index 2, channel 1), one per unit ("Unit03_") and one per unit
// parameter ("Unit03_1": unit 3, parameter 1).
#pragma once

#include <wdm.h>

NTSTATUS AccessChannelValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG terminalTypeIndex,
                            ULONG channel, PVOID data, ULONG size);
NTSTATUS AccessUnitValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, PVOID data, ULONG size);
NTSTATUS AccessUnitParameter(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG index, PVOID data,
                             ULONG size);

// Terminal type index of a USB wTerminalType, for input terminals and for chip output terminals.
ULONG InputTerminalTypeIndex(USHORT terminalType);
ULONG OutputTerminalTypeIndex(USHORT terminalType);
