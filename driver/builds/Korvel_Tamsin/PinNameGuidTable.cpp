// The second build names every pin from its own fixed table, one GUID per terminal type
// index; the hardware key is not read. PASSIVE_LEVEL.
#include "miniport/PinNameLookup.h"

#include "miniport/MiniportInterfaces.h"
#include "interfaces/UnitTypes.h"

namespace {

// index = terminal type index: name GUID text
PCWSTR const PinNameGuidTable[kTerminalTypeIndexCount] = {
    u"{A0171700-3444-4039-85EE-CF7BC5657DD0}", u"{A0171701-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171702-3444-4039-85EE-CF7BC5657DD0}", u"{A0171703-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171704-3444-4039-85EE-CF7BC5657DD0}", u"{A0171705-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171706-3444-4039-85EE-CF7BC5657DD0}", u"{A0171707-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171708-3444-4039-85EE-CF7BC5657DD0}", u"{A0171709-3444-4039-85EE-CF7BC5657DD0}",
    u"{A017170A-3444-4039-85EE-CF7BC5657DD0}", u"{A017170B-3444-4039-85EE-CF7BC5657DD0}",
    u"{A017170C-3444-4039-85EE-CF7BC5657DD0}", u"{A017170D-3444-4039-85EE-CF7BC5657DD0}",
    u"{A017170E-3444-4039-85EE-CF7BC5657DD0}", u"{A017170F-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171710-3444-4039-85EE-CF7BC5657DD0}", u"{A0171711-3444-4039-85EE-CF7BC5657DD0}",
    u"{A0171712-3444-4039-85EE-CF7BC5657DD0}", u"{A0171713-3444-4039-85EE-CF7BC5657DD0}",
};

}  // namespace

// The device object is ignored; each in-range terminal type index is named only from
// PinNameGuidTable.
NTSTATUS LookupPinNameGuid(PDEVICE_OBJECT, ULONG terminalTypeIndex, GUID* name, BOOLEAN* named) {
  PAGED_CODE();
  *named = FALSE;
  // Checking the index first keeps the table read in bounds; *named was already set FALSE, so it
  // stays FALSE on this and every later failure.
  if (terminalTypeIndex >= kTerminalTypeIndexCount) {
    return STATUS_INVALID_PARAMETER;
  }
  UNICODE_STRING guidText;
  // guidText only points at the table's constant text, so nothing is allocated or freed.
  RtlInitUnicodeString(&guidText, PinNameGuidTable[terminalTypeIndex]);
  // A table entry not in the braced GUID form fails here, leaving *named FALSE.
  if (!NT_SUCCESS(RtlGUIDFromString(&guidText, name))) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "LookupPinNameGuid no GUID for index %u", terminalTypeIndex);
    return STATUS_UNSUCCESSFUL;
  }
  *named = TRUE;
  // Only this path sets *named TRUE with *name filled in.
  return STATUS_SUCCESS;
}
