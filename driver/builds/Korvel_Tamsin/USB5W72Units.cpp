// 5W72 descriptor units; paged, PASSIVE_LEVEL.
#include "USB5W72Units.h"

#include "HalUAC10.h"
#include "PoolHelpers.h"
#include "PoolTag.h"
#include "Uac1Trace.h"

namespace {

// The chip selects its output type with the request that reads it.
constexpr UacTerminalRequests k5W72TerminalRequests = {Uac1RequestKind::Vendor, 0x86, 0x81, 0x81, kTagChip5W72};

// The output's jacks are the class terminal's; its own list answers none.
const Chip4M31TerminalKind kOutput = {0, nullptr, 0};

}  // namespace

// --- microphone input terminal ---

CUSB5W72InputTerminal::CUSB5W72InputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : CUSB4M31InputTerminal(Outer, UnitId, k5W72TerminalRequests) {}

NTSTATUS CUSB5W72InputTerminal::InitJacks(CAudioHal* Hal, ULONG) {
  PAGED_CODE();
  UsbDeviceInterface* usb = HalQueryUsb(static_cast<AudioHalInterface*>(Hal));
  if (usb == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  BOOLEAN answered = FALSE;
  const NTSTATUS status = Uac1ReadJackRecords(usb, m_Requests, m_UnitId, &answered, &m_JackCount, &m_Jacks);
  usb->Release();
  if (!answered || !NT_SUCCESS(status)) {
    FreeTaggedPool(m_Jacks);
    m_Jacks = nullptr;
    m_JackCount = 0;
  }
  if (answered && !NT_SUCCESS(status)) {
    Uac1TraceError("CUSB5W72InputTerminal::InitJacks unit %u jack list: 0x%08X", m_UnitId, status);
    return status;
  }
  return STATUS_SUCCESS;
}

// --- speaker, headphone and headset output terminals ---

CUSB5W72OutputTerminal::CUSB5W72OutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : CUSB4M31OutputTerminal(kOutput, Outer, UnitId, k5W72TerminalRequests, kTagChip5W72) {}

NTSTATUS CUSB5W72OutputTerminal::SetTerminalTypeValue(ULONG Index) {
  PAGED_CODE();
  if (!NT_SUCCESS(AdoptListedType(Index))) {
    return CUSB4M31OutputTerminal::SetTerminalTypeValue(Index);
  }
  m_Types.SetCurrent(Index);
  return STATUS_SUCCESS;
}
