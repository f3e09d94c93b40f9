// Terminal type maps and jack entry conversion; paged, PASSIVE_LEVEL.
#include "uac1/Uac1Terminal_tables.h"

namespace {

// Single-type rows, where 0x0601 and 0x0603 share index 6; a type listed nowhere gets the default
// of 1 given at the MAP use below.
const TerminalIndexRow kOutputRows[] = {
    {0x0101, 0x0101, 0},  {0x0301, 0x0301, 1},  {0x0302, 0x0302, 2}, {0x0306, 0x0306, 19}, {0x0401, 0x0401, 13},
    {0x0402, 0x0402, 14}, {0x0404, 0x0404, 18}, {0x0601, 0x0601, 6}, {0x0603, 0x0603, 6},  {0x0605, 0x0605, 3},
};

// Rows may cover a range, so every type from 0x0201 to 0x0206 gets 7; 0x0403 and 0x0405 share 15,
// and unlisted types fall back to 8.
const TerminalIndexRow kInputRows[] = {
    {0x0101, 0x0101, 0},  {0x0201, 0x0206, 7}, {0x0401, 0x0402, 14}, {0x0403, 0x0403, 15}, {0x0405, 0x0405, 15},
    {0x0404, 0x0404, 18}, {0x0601, 0x0601, 8}, {0x0603, 0x0603, 6},  {0x0605, 0x0605, 3},
};

// Types whose input terminals answer the jack requests.
const TerminalIndexRow kInputJackRows[] = {
    {0x0201, 0x0206, 1}, {0x0401, 0x0405, 1}, {0x0601, 0x0601, 1}, {0x0603, 0x0603, 1}, {0x0605, 0x0605, 1},
};

// colour index (bits 12-15 of the jack config word) to RGB
constexpr ULONG kJackColors[16] = {
    0x000000, 0x000000, 0x808080, 0x0000FF, 0x00FF00, 0xFF0000, 0xFF8000, 0xFFFF00,
    0x800080, 0xFF0080, 0x000000, 0x000000, 0x000000, 0x000000, 0xFFFFFF, 0x000000,
};

// Little-endian read done byte by byte, so the entry needs no alignment.
ULONG ReadU32(const UCHAR* p) { return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24); }

}  // namespace

// A linear scan with both bounds inclusive, where the first matching row wins; a map with Count 0
// always returns Default. For example, input type 0x0203 falls in {0x0201, 0x0206} and yields 7.
ULONG TerminalIndexLookup(const TerminalIndexMap& Map, USHORT TerminalType) {
  for (ULONG i = 0; i < Map.Count; ++i) {
    if (TerminalType >= Map.Rows[i].First && TerminalType <= Map.Rows[i].Last) {
      return Map.Rows[i].Index;
    }
  }
  return Map.Default;
}

ULONG Uac1OutputTerminalIndex(USHORT TerminalType) { return TerminalIndexLookup(MAP(kOutputRows, 1), TerminalType); }

ULONG Uac1ReportedOutputTerminalIndex(USHORT TerminalType) {
  return TerminalType == kUsbTerminalStreaming ? 1 : Uac1OutputTerminalIndex(TerminalType);
}

ULONG Uac1InputTerminalIndex(USHORT TerminalType) { return TerminalIndexLookup(MAP(kInputRows, 8), TerminalType); }

// Every jack row carries 1 and the default is 0, so the result is nonzero exactly when the type
// lies in a listed range.
BOOLEAN Uac1InputTerminalHasJacks(USHORT TerminalType) {
  return TerminalIndexLookup(MAP(kInputJackRows, 0), TerminalType) != 0;
}

// Entry must hold kUac1JackEntryBytes bytes. Bytes 6 and 7 are also the upper half of the config
// word. For example, config 0x00003100 has presence bits 1, so the jack counts as connected, and
// colour index 3 gives 0x0000FF.
void Uac1JackRecordFromEntry(const UCHAR* Entry, JackDescriptionRecord* Record) {
  const ULONG config = ReadU32(Entry + 4);
  const BOOLEAN present = ((config >> 8) & 0xF) != 0;
  Record->ChannelMapping = ReadU32(Entry);
  Record->Color = kJackColors[(config >> 12) & 0xF];
  Record->ConnectionType = Entry[6];
  Record->GeoLocation = Entry[7] & 0xF;
  Record->GenLocation = Entry[7] >> 4;
  Record->PortConnection = 0;
  Record->NoPresenceDetect = 0;
  Record->IsConnected = present ? 1 : 0;
  Record->NotConnected = present ? 0 : 1;
}
