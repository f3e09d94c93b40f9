// How a build names its topology pins. Each build profile has the one definition: the first
// build reads the name GUID from the device's hardware key, the second from a fixed table.
#pragma once

#include <portcls.h>

// Sets *named and, when TRUE, *name for the terminal type index (below kTerminalTypeIndexCount).
// A name that is there but is no GUID is STATUS_UNSUCCESSFUL.
NTSTATUS LookupPinNameGuid(PDEVICE_OBJECT deviceObject, ULONG terminalTypeIndex, GUID* name, BOOLEAN* named);
