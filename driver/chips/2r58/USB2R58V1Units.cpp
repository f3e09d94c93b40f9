// 2R58V1 descriptor units; paged, PASSIVE_LEVEL.
#include "chips/2r58/USB2R58V1Units.h"

#include "descriptors/Uac2Descriptors.h"

namespace {

#if !KORVEL_BUILD_KORVEL_TAMSIN
// Only the feature unit whose bUnitID equals this value gets effect units in InitFeatureUnit. The
// 2R58V1 effect unit is attached just before the sub-unit of the control numbered kControlMute.
constexpr ULONG kHeadphoneFeatureUnit = 2;
constexpr ULONG kControlMute = 1;
#endif
// This index is used three ways: the table below maps descriptor type 0x0306 to it, it has its own
// jack set, and kOutputKind names it as MaskIndex, so nodes get the second mask while it is the
// current index.
constexpr ULONG kCommunicationSpeaker = 19;

// Each row maps every descriptor type from its first to its last value onto one index. Speaker
// 0x0301 and headphone 0x0302 both map to 1. StartIndex falls back to the list's first entry when
// the mapped index is not in the list, so a terminal whose list holds 2 still starts on 2.
constexpr TerminalIndexRow kDescriptorIndexes[] = {
    // first type, last type, terminal type index
    {0x0101, 0x0101, 0},  {0x0301, 0x0302, 1}, {0x0306, 0x0306, 19}, {0x0401, 0x0401, 13}, {0x0402, 0x0402, 14},
    {0x0404, 0x0404, 18}, {0x0601, 0x0601, 6}, {0x0603, 0x0603, 6},  {0x0605, 0x0605, 3},
};
// index, jacks, count
constexpr ChipJackSet kJackSets[] = {
    {1, kChipJackFrontGreen, 1},
    {2, kChipJackFrontGreen, 1},
    {kCommunicationSpeaker, kChipJackFrontGreen, 1},
};
// Jack sets for indexes 1, 2 and 19, each one front-green jack; 3 is the number of rows in
// kJackSets.
const Chip4M31TerminalKind kJacks = {kJackSets, 3};
// Every node gets NodeMask 0x003E0024, unless the terminal's current index at start is
// kCommunicationSpeaker; then it gets 0x04000000. Nodes are allocated under the chip's pool tag.
const ChipFixedTerminalKind kOutputKind = {"CUSB2R58V1OutputTerminal",
                                           &kJacks,
                                           MAP(kDescriptorIndexes, 1),
                                           0x003E0024,
                                           kCommunicationSpeaker,
                                           0x04000000,
                                           kTagChip2R58};

}  // namespace

// --- feature unit ---

CUSB2R58V1FeatureUnit::CUSB2R58V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB20FeatureUnit(Outer, UnitId, kTagChip2R58) {}

// The new unit gets no outer unknown and the given id. It is handed to AttachChipEffectUnit with
// this feature unit as its on/off interface and the vendor control as its selector.
template <class Unit>
NTSTATUS CUSB2R58V1FeatureUnit::AttachEffectUnit(ULONG Id) {
  PAGED_CODE();
  return AttachChipEffectUnit(this, m_Hal, new (NonPagedPoolNx, kTagChip2R58) Unit(nullptr, Id),
                              static_cast<FeatureOnOffInterface*>(this), kChipEffectControl);
}

#if KORVEL_BUILD_KORVEL_TAMSIN
// The build's feature controls stand for every control, the vendor one included.
NTSTATUS CUSB2R58V1FeatureUnit::InitFeatureUnit() { return CUSB20FeatureUnit::InitFeatureUnit(); }
#else
// Ids are handed out upward from the HAL's unit count. Example: on unit 2 with a count of 10, when
// mute is the first supported control, the effect unit gets 10, the mute sub-unit 11 and the next
// control 12; the surround unit takes the id after the last sub-unit.
NTSTATUS CUSB2R58V1FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  NTSTATUS status = InitUnitSource();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const BOOLEAN headphonePath = m_UnitId == kHeadphoneFeatureUnit;
  ULONG nextId = m_Hal->GetUnitCount();
  // Stays so when the unit has none of the controls.
  status = STATUS_INSUFFICIENT_RESOURCES;
  // Set once any child exists. From then on, a sub-unit that fails only for lack of memory is
  // skipped instead of failing the whole unit.
  BOOLEAN created = FALSE;
  for (ULONG row = 0; row < SubUnitRowCount(); ++row) {
    const ULONG control = SubUnitRowControl(row);
    if (!IsControlSupported(control)) {
      continue;
    }
    // The effect unit must take nextId before CreateSubUnit reads it, so that it sits ahead of the
    // mute sub-unit.
    if (control == kControlMute && headphonePath) {
      status = AttachEffectUnit<CUSB2R58V1EffectUnit>(nextId);
      if (!NT_SUCCESS(status)) {
        HalTraceError("CUSB2R58V1FeatureUnit::InitFeatureUnit unit %u effect unit: 0x%08X", m_UnitId, status);
        return status;
      }
      ++nextId;
      created = TRUE;
    }
    const NTSTATUS subUnit = CreateSubUnit(row, nextId);
    if (subUnit == STATUS_INSUFFICIENT_RESOURCES && created) {
      continue;  // a control the pool cannot hold is left out once the unit has one
    }
    // A memory failure before any child exists, or any other failure, ends the init with that
    // status.
    status = subUnit;
    if (!NT_SUCCESS(status)) {
      HalTraceError("CUSB2R58V1FeatureUnit::InitFeatureUnit unit %u control %u: 0x%08X", m_UnitId, control, status);
      return status;
    }
    // The id is consumed only on success, so a skipped control leaves no gap in the ids.
    RecordSubUnit(control, nextId++);
    created = TRUE;
  }
  // A memory failure of the surround unit keeps the controls' status, so the unit still succeeds
  // with them. Any other result, success or failure, becomes the return value.
  if (headphonePath && IsControlSupported(kChipEffectControl)) {
    const NTSTATUS surround = AttachEffectUnit<CUSB20VlorSurroundHeadPhoneUnit>(nextId);
    if (surround != STATUS_INSUFFICIENT_RESOURCES) {
      status = surround;
    }
  }
  return status;
}
#endif

// Other selectors go to the class feature unit. For the vendor control, the device-specific source
// with the lowest id is updated and its id reported; ids only rise during InitFeatureUnit. With no
// such source the call fails.
NTSTATUS CUSB2R58V1FeatureUnit::CheckUpdateUnit(ULONG ControlSelector, ULONG Channel, ULONG* ChangedId) {
  PAGED_CODE();
  if (ControlSelector != kChipEffectControl) {
    return CUSB20FeatureUnit::CheckUpdateUnit(ControlSelector, Channel, ChangedId);
  }
  // The first one created: the connected list holds the latest first.
  UnitInterface* first = nullptr;
  ULONG count = 0;
  GetSourceUnitCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* child = nullptr;
    // A source that cannot be fetched, or is null, is passed over rather than ending the scan.
    if (NT_SUCCESS(GetSourceUnit(i, &child)) && child != nullptr && child->GetUnitType() == kUnitDevSpecific &&
        (first == nullptr || child->GetUnitId() < first->GetUnitId())) {
      first = child;
    }
  }
  if (first == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  first->Update();
  if (ChangedId != nullptr) {
    *ChangedId = first->GetUnitId();
  }
  return STATUS_SUCCESS;
}

// --- output terminals ---

CUSB2R58V1OutputTerminal::CUSB2R58V1OutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : ChipFixedOutputTerminal(kOutputKind, Outer, UnitId) {}

// The parser's index is the whole type list, so StartIndex puts the terminal on it whatever its
// descriptor type maps to.
NTSTATUS CUSB2R58V1OutputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index) {
  PAGED_CODE();
  return InitWithTypes(Descriptor, Hal, &Index, 1);
}

// All arguments are ignored, and ChangedId is never written.
NTSTATUS CUSB2R58V1OutputTerminal::CheckUpdateUnit(ULONG, ULONG, ULONG*) {
  PAGED_CODE();
  return TakeReportedType();
}
