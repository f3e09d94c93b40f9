// The 5H81 terminals' data.
#include "chips/5h81/USB5H81Units.h"

#include "common/PoolTag.h"
#include "uac1/Uac1Terminal_tables.h"
#include "interfaces/UnitTypes.h"

namespace {

// channels, colour: front in green, centre and LFE in orange, back, side
constexpr ChipJack kSpeakerJacks[] = {{0x3, 0x00FF00}, {0xC, 0xFF8000}, {0x30, 0}, {0x600, 0}};
// index, jacks, count
constexpr ChipJackSet kOutputJacks[] = {
    {kTerminalSpeaker, kSpeakerJacks, 4},
    {kTerminalHeadphone, kChipJackFrontGreen, 1},
};
const Chip4M31TerminalKind kOutput = {kOutputJacks, 2};
constexpr USHORT kReportedTypes[] = {kUsbTerminalSpeaker, kUsbTerminalHeadphones};

}  // namespace

// output terminal name, requests, output jacks, types the device may report
const Chip4M31TerminalNames k5H81Terminals = {
    "CUSB5H81OutputTerminal", Uac1VendorTerminalRequests(kTagChip5H81), &kOutput, kReportedTypes, 2, TRUE};
