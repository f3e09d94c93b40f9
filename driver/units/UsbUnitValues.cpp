/*
 * Builds the registry value names for the per-channel, per-unit and per-parameter settings and
 * passes them to the settings-access helpers. It also maps USB wTerminalType codes to terminal
 * type indexes through two fixed tables.
 */
#include "units/UsbUnitValues.h"

#include <ntstrsafe.h>

#include "interfaces/SettingsAccess.h"
#include "interfaces/UnitTypes.h"

namespace {

PCWSTR const kUnitPrefix = u"Unit";

struct TerminalTypeRow {
  USHORT TerminalType;  // wTerminalType
  ULONG Index;          // terminal type index
};

const TerminalTypeRow kInputTerminalTypes[] = {
    {0x0201, kTerminalMicrophone}, {0x0202, kTerminalFrontMicrophone},
    {0x0302, kTerminalHeadphone},  {0x0401, kTerminalHandSet},
    {0x0402, kTerminalHeadSet},    {0x0404, kTerminalEchoSuppressingSpeakerphone},
    {0x0601, kTerminalLine},       {0x0603, kTerminalLine},
    {0x0605, kTerminalSpdif},
};

const TerminalTypeRow kOutputTerminalTypes[] = {
    {0x0301, kTerminalSpeaker}, {0x0302, kTerminalHeadphone}, {0x0306, kTerminalCommunicationSpeaker},
    {0x0401, kTerminalHandSet}, {0x0402, kTerminalHeadSet},   {0x0404, kTerminalEchoSuppressingSpeakerphone},
    {0x0601, kTerminalLine},    {0x0603, kTerminalLine},      {0x0605, kTerminalSpdif},
};

// A linear search in which the first matching row wins. A type missing from the table gets the
// fallback. Several codes may share an index, such as both line codes.
template <size_t N>
ULONG Lookup(const TerminalTypeRow (&rows)[N], USHORT terminalType, ULONG fallback) {
  for (const TerminalTypeRow& row : rows) {
    if (row.TerminalType == terminalType) return row.Index;
  }
  return fallback;
}

}  // namespace

// The unit id is zero-padded to two digits and the index is space-padded to two, so unit 3 with
// index 2 gives "Unit03_ 2_". The channel goes to the indexed accessor separately. If formatting
// fails, for example by truncation, that status comes back and the registry is not touched.
NTSTATUS AccessChannelValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG terminalTypeIndex,
                            ULONG channel, PVOID data, ULONG size) {
  PAGED_CODE();
  WCHAR prefix[kIndexedValueNameChars + 1] = {};
  NTSTATUS status =
      RtlStringCchPrintfW(prefix, kIndexedValueNameChars + 1, u"%s%02d_%2d_", kUnitPrefix, unitId, terminalTypeIndex);
  if (!NT_SUCCESS(status)) return status;
  return AccessSettingsValueIndexed(deviceObject, mode, data, size, prefix, channel);
}

NTSTATUS AccessUnitValue(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, PVOID data, ULONG size) {
  PAGED_CODE();
  WCHAR name[kIndexedValueNameChars + 1] = {};
  NTSTATUS status = RtlStringCchPrintfW(name, kIndexedValueNameChars + 1, u"%s%02d_", kUnitPrefix, unitId);
  if (!NT_SUCCESS(status)) return status;
  return AccessSettingsValue(deviceObject, mode, data, size, name);
}

// Uses the same prefix as AccessUnitValue; the indexed accessor adds the parameter index.
NTSTATUS AccessUnitParameter(PDEVICE_OBJECT deviceObject, ULONG mode, ULONG unitId, ULONG index, PVOID data,
                             ULONG size) {
  PAGED_CODE();
  WCHAR prefix[kIndexedValueNameChars + 1] = {};
  NTSTATUS status = RtlStringCchPrintfW(prefix, kIndexedValueNameChars + 1, u"%s%02d_", kUnitPrefix, unitId);
  if (!NT_SUCCESS(status)) return status;
  return AccessSettingsValueIndexed(deviceObject, mode, data, size, prefix, index);
}

// An unknown input type counts as line, and an unknown output type counts as speaker.
ULONG InputTerminalTypeIndex(USHORT terminalType) { return Lookup(kInputTerminalTypes, terminalType, kTerminalLine); }

ULONG OutputTerminalTypeIndex(USHORT terminalType) {
  return Lookup(kOutputTerminalTypes, terminalType, kTerminalSpeaker);
}
