// 5W72 descriptor units; paged, PASSIVE_LEVEL.
#include "USB5W72Units.h"

#include "HalUAC10.h"
#include "PoolHelpers.h"
#include "PoolTag.h"
#include "Uac1Trace.h"
#include "Uac1UnitChildren.h"
#include "UnitTypes.h"

namespace {

// The chip selects its output type with the request that reads it.
constexpr UacTerminalRequests k5W72TerminalRequests = {Uac1RequestKind::Vendor, 0x86, 0x81, 0x81, kTagChip5W72};

constexpr ULONG kMicrophoneJacks[] = {kTerminalMicrophone};
// colour, indexes with a jack
const Chip4M31TerminalKind kMicrophone = {0xFF0080, kMicrophoneJacks, 1};
// The output's jacks are the class terminal's; its own list answers none.
const Chip4M31TerminalKind kOutput = {0, nullptr, 0};

// The switch the chip effect unit stands for.
constexpr ULONG kEffectControl = 140;

}  // namespace

// --- microphone input terminal ---

CUSB5W72InputTerminal::CUSB5W72InputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : Chip4M31Terminal(kMicrophone, Outer, UnitId, k5W72TerminalRequests) {}

NTSTATUS CUSB5W72InputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = m_Types.Append(kTerminalMicrophone);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_Types.SetCurrent(kTerminalMicrophone);
  return CUSB10InputTerminalUnit::Init(Descriptor, Hal);
}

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
    : Chip4M31Terminal(kOutput, Outer, UnitId, k5W72TerminalRequests, BOOLEAN(FALSE)) {}

NTSTATUS CUSB5W72OutputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_EffectUnit = EffectUnit;
  const NTSTATUS status = m_Types.Append(Index);
  return NT_SUCCESS(status) ? CUSB10OutputTerminalUnit::Init(Descriptor, Hal) : status;
}

NTSTATUS CUSB5W72OutputTerminal::AddUnitsAfterNodes(CAudioHal* Hal) {
  PAGED_CODE();
  if (!m_EffectUnit) {
    return STATUS_SUCCESS;
  }
  auto* unit = new (NonPagedPoolNx, kTagChip5W72) CUSB4M31EffectUnit(nullptr, Hal->GetUnitCount());
  if (unit == nullptr) {
    Uac1TraceInfo("CUSB5W72OutputTerminal::AddUnitsAfterNodes unit %u goes without its effect unit", m_UnitId);
    return STATUS_SUCCESS;
  }
  const PDEVICE_OBJECT device = Hal->GetDeviceObject();
  IUnknown* owner = static_cast<TerminalInterface*>(this);
  return AttachChildUnit(this, Hal, unit,
                         [&](CUSB4M31EffectUnit* effect) { return effect->Init(owner, kEffectControl, device); });
}

NTSTATUS CUSB5W72OutputTerminal::SetTerminalTypeValue(ULONG Index) {
  PAGED_CODE();
  if (!NT_SUCCESS(AdoptListedType(Index))) {
    return Chip4M31Terminal::SetTerminalTypeValue(Index);
  }
  m_Types.SetCurrent(Index);
  return STATUS_SUCCESS;
}

BOOLEAN CUSB5W72OutputTerminal::AcceptsReportedType(USHORT Type) const {
  return Chip4M31OutputTerminalIndex(Type) != kTerminalTypeIndexCount;
}
