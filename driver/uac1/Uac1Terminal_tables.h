// Data of the UAC1 terminal units: the USB terminal type to terminal type index maps, the jack
// colour table, and the conversion of the devices' 8-byte jack entries.
#pragma once

#include "interfaces/AudioHalInterface.h"
#include "descriptors/Uac1Descriptors.h"

// first type, last type, terminal type index
struct TerminalIndexRow {
  USHORT First;
  USHORT Last;
  ULONG Index;
};

struct TerminalIndexMap {
  const TerminalIndexRow* Rows;
  ULONG Count;
  ULONG Default;
};

#define MAP(rows, fallback) \
  TerminalIndexMap { rows, ULONG(sizeof(rows) / sizeof(rows[0])), fallback }

// The index of the first row that holds the type, else the map's default.
ULONG TerminalIndexLookup(const TerminalIndexMap& Map, USHORT TerminalType);

// Output terminals: the descriptor's and the device's reported types.
ULONG Uac1OutputTerminalIndex(USHORT TerminalType);
// The status path maps a reported USB streaming type like a speaker.
ULONG Uac1ReportedOutputTerminalIndex(USHORT TerminalType);
// Input terminals as they report their current type.
ULONG Uac1InputTerminalIndex(USHORT TerminalType);

constexpr USHORT kUsbTerminalStreaming = 0x0101;
constexpr USHORT kUsbTerminalMicrophone = 0x0201;
constexpr USHORT kUsbTerminalSpeaker = 0x0301;
constexpr USHORT kUsbTerminalHeadphones = 0x0302;
constexpr ULONG kUac1JackEntryBytes = 8;

// The wTerminalType of an input or output terminal descriptor, read within its bLength.
inline USHORT UacTerminalType(const UCHAR* Descriptor) {
  return UacTerminalDescriptor(UsbDescriptorView{Descriptor, Descriptor[0]}).wTerminalType;
}

// One 8-byte device jack entry as a whole record (every word set).
void Uac1JackRecordFromEntry(const UCHAR* Entry, JackDescriptionRecord* Record);

// Whether an input terminal of this type reports its jacks.
BOOLEAN Uac1InputTerminalHasJacks(USHORT TerminalType);
