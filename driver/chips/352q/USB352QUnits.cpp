// 352Q terminals; paged, PASSIVE_LEVEL.
#include "chips/352q/USB352QUnits.h"

#include "common/PoolTag.h"
#include "chips/352q/USB352QEffectUnit.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "interfaces/UnitTypes.h"
#include "units/UsbTopologyUnits.h"

namespace {

// One request set serves both the output terminal's constructor and the microphone's names.
constexpr UacTerminalRequests k352QTerminalRequests = Uac1VendorTerminalRequests(kTagChip352Q);

// index, jacks, count
constexpr ChipJackSet kOutputJacks[] = {
    {kTerminalSpeaker, kChipJackFrontGreen, 1},
    {kTerminalHeadphone, kChipJackFrontGreen, 1},
};
// Jack sets exist only for the speaker and headphone indexes; an S/PDIF entry added by Init has
// none here.
const Chip4M31TerminalKind kOutput = {kOutputJacks, 2};

// What every node of the terminal reports: the chip's own, not the HAL's.
constexpr ULONG kNodeFeatureMask = 0x00006087;

}  // namespace

// The microphone's names: the output fields are the 4M31's, which the 352Q's own output
// terminal does not use.
const Chip4M31TerminalNames k352QTerminals = {"CUSB352QOutputTerminal", k352QTerminalRequests,  &k4M31OutputJacks,
                                              k4M31ReportedTypes,       k4M31ReportedTypeCount, TRUE};

CUSB352QOutputTerminal::CUSB352QOutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : Chip4M31Terminal(kOutput, Outer, UnitId, k352QTerminalRequests, BOOLEAN(FALSE)) {}

NTSTATUS CUSB352QOutputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal, BOOLEAN AddSpdif, BOOLEAN Headphone) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Types are appended before the class terminal's Init runs. A failed append returns without
  // calling it.
  NTSTATUS status = m_Types.Append(Headphone ? kTerminalHeadphone : kTerminalSpeaker);
  if (NT_SUCCESS(status) && AddSpdif) {
    status = m_Types.Append(kTerminalSpdif);
  }
  return NT_SUCCESS(status) ? CUSB10OutputTerminalUnit::Init(Descriptor, Hal) : status;
}

// Nothing is read from the device or "Settings": the type comes from the descriptor.
NTSTATUS CUSB352QOutputTerminal::InitOutputTerminal(CAudioHal* Hal) {
  PAGED_CODE();
  HalTraceInfo("CUSB352QOutputTerminal::InitOutputTerminal unit %u", m_UnitId);
  NTSTATUS status = InitIdentity(Hal);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // The current entry comes from the descriptor's wTerminalType through the UAC1 output index
  // table.
  m_Types.SetCurrent(Uac1OutputTerminalIndex(UacTerminalDescriptor(DescriptorView()).wTerminalType));
  // Child ids start at the HAL's unit count. Example: from count 5 with one type, the node gets 5
  // and the effect unit 6. With two types, the nodes get 5 and 6, the pin-type unit 7 and the
  // effect unit 8.
  ULONG nextId = Hal->GetUnitCount();
  status = CreateNodes(Hal, &nextId);
  return NT_SUCCESS(status) ? AddEffectUnit(Hal, nextId) : status;
}

NTSTATUS CUSB352QOutputTerminal::CreateNodes(CAudioHal* Hal, ULONG* NextId) {
  PAGED_CODE();
  ULONG count = 0;
  m_Types.GetCount(&count);
  // An empty type list fails the terminal.
  if (count == 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  TerminalInterface* owner = this;
  HalDeviceInfo info = {};
  // Every node gets the same fixed mask, whatever its slot.
  info.FeatureMask = kNodeFeatureMask;
  for (ULONG slot = 0; slot < count; ++slot) {
    const NTSTATUS status =
        AttachChildUnit(this, Hal, new (NonPagedPoolNx, kTagChip352Q) CUSBOutputTerminalUnit(nullptr, *NextId, slot),
                        [&](CUSBOutputTerminalUnit* node) { return node->Init(owner, &info); });
    if (!NT_SUCCESS(status)) {
      return status;
    }
    ++*NextId;
  }
  // The pin-type unit is attached only when the list holds two or more types, as when S/PDIF is
  // added.
  if (count < 2) {
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = AttachChildUnit(
      this, Hal, new (NonPagedPoolNx, kTagChip352Q) CUSBOutputPinTypeUnit(nullptr, *NextId),
      [&](CUSBOutputPinTypeUnit* pinType) {
        return InitOutputPinType(pinType, owner, Hal->GetDeviceObject(), static_cast<AudioHalInterface*>(Hal));
      });
  if (NT_SUCCESS(status)) {
    // The id is consumed only when the pin-type unit attached.
    ++*NextId;
  }
  return status;
}

NTSTATUS CUSB352QOutputTerminal::AddEffectUnit(CAudioHal* Hal, ULONG Id) {
  PAGED_CODE();
  auto* unit = new (NonPagedPoolNx, kTagChip352Q) CUSB352QEffectUnit(nullptr, Id);
  // A unit that was allocated but fails its Init still fails the terminal, through the
  // AttachChildUnit result.
  if (unit == nullptr) {
    HalTraceInfo("CUSB352QOutputTerminal::AddEffectUnit unit %u goes without its effect unit", m_UnitId);
    return STATUS_SUCCESS;
  }
  const PDEVICE_OBJECT device = Hal->GetDeviceObject();
  return AttachChildUnit(this, Hal, unit, [&](CUSB352QEffectUnit* effect) { return effect->Init(device); });
}
