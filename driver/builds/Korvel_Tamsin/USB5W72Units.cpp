// 5W72 descriptor units; paged, PASSIVE_LEVEL.
#include "builds/Korvel_Tamsin/USB5W72Units.h"

#include "uac1/HalUAC10.h"
#include "common/PoolHelpers.h"
#include "common/PoolTag.h"
#include "common/HalTrace.h"

namespace {

// The chip selects its output type with the request that reads it.
constexpr UacTerminalRequests k5W72TerminalRequests = {Uac1RequestKind::Vendor, 0x86, 0x81, 0x81, kTagChip5W72};

// The output's jacks are the class terminal's; its own list answers none.
const Chip4M31TerminalKind kOutput = {nullptr, 0};

}  // namespace

// output terminal name, requests, output jacks, types the device may report, a jack list that
// does not come the second time fails the microphone
const Chip4M31TerminalNames k5W72Terminals = {"CUSB5W72OutputTerminal", k5W72TerminalRequests,  &kOutput,
                                              k4M31ReportedTypes,       k4M31ReportedTypeCount, TRUE};

// --- speaker, headphone and headset output terminals ---

CUSB5W72OutputTerminal::CUSB5W72OutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : Chip4M31OutputTerminalCore(Outer, UnitId, k5W72Terminals) {}

NTSTATUS CUSB5W72OutputTerminal::SetTerminalTypeValue(ULONG Index) {
  PAGED_CODE();
  if (!NT_SUCCESS(AdoptListedType(Index))) {
    return Chip4M31OutputTerminalCore::SetTerminalTypeValue(Index);
  }
  m_Types.SetCurrent(Index);
  return STATUS_SUCCESS;
}

NTSTATUS CUSB5W72OutputTerminal::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) {
  PAGED_CODE();
  ULONG jacks = 0;
  if (Records != nullptr && Size != 0 && NT_SUCCESS(CUSB10OutputTerminalUnit::GetJackCount(&jacks, Entry)) &&
      ULONGLONG(Size) < ULONGLONG(sizeof(JackDescriptionRecord)) * jacks) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  return CUSB10OutputTerminalUnit::GetJackDescription(Size, Records, Entry);
}
