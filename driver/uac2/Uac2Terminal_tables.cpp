// UAC2 input terminal type map; paged, PASSIVE_LEVEL.
#include "uac2/Uac2Terminal_tables.h"

#include "uac1/Uac1Terminal_tables.h"

namespace {

// first type, last type, terminal type index
const TerminalIndexRow kInputRows[] = {
    {0x0101, 0x0101, 0}, {0x0201, 0x0206, 7}, {0x0401, 0x0402, 14}, {0x0403, 0x0405, 15},
    {0x0601, 0x0601, 8}, {0x0603, 0x0603, 6}, {0x0605, 0x0605, 3},
};

}  // namespace

ULONG Uac2InputTerminalIndex(USHORT TerminalType) { return TerminalIndexLookup(MAP(kInputRows, 8), TerminalType); }
