// 094V1 descriptor units; paged, PASSIVE_LEVEL.
#include "chips/094v1/USB094V1Units.h"

#include "common/PoolTag.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"

namespace {

// The customer feature units' settings, including the Floor volume kind and the family pool tag.
const Uac1FeatureVariant k094V1Feature = {VolumeKind::Floor, TRUE, kTag94V1, TRUE};
// The family's terminals use the vendor terminal requests under its own tag.
constexpr UacTerminalRequests k094V1TerminalRequests = Uac1VendorTerminalRequests(kTag94V1);

// index, jacks, count
constexpr ChipJackSet kMicrophoneJacks[] = {{kTerminalMicrophone, kChipJackMicrophonePink, 1}};
// Two sets, one for the speaker index and one for the headphone index, each naming a single
// front-green jack.
constexpr ChipJackSet kOutputJacks[] = {
    {kTerminalSpeaker, kChipJackFrontGreen, 1},
    {kTerminalHeadphone, kChipJackFrontGreen, 1},
};
// The microphone kind has one jack set.
const Chip4M31TerminalKind kMicrophone = {kMicrophoneJacks, 1};

// The reported types an output kind accepts, which AcceptsReportedType checks.
constexpr USHORT kSpeakerOrHeadphones[] = {kUsbTerminalSpeaker, kUsbTerminalHeadphones};
constexpr USHORT kHeadphonesOnly[] = {kUsbTerminalHeadphones};

// Turns a successful count of zero into STATUS_UNSUCCESSFUL and passes any failing status through.
// *Count is read only after a success.
NTSTATUS FailWithoutJack(NTSTATUS Status, const ULONG* Count) {
  return NT_SUCCESS(Status) && *Count == 0 ? STATUS_UNSUCCESSFUL : Status;
}

}  // namespace

// The 2 matches the two entries of kOutputJacks.
const Chip4M31TerminalKind kChip094V1OutputJacks = {kOutputJacks, 2};

// name, types it can be, effect unit, jacks, node information per entry, unlisted jack
const Chip094V1OutputKind k094V1Output = {"CUSB094V1OutputTerminalUnit",
                                          kSpeakerOrHeadphones,
                                          2,
                                          NewChip094V1EffectUnit<CUSB4M31EffectUnit>,
                                          &kChip094V1OutputJacks,
                                          FALSE,
                                          STATUS_INVALID_PARAMETER};
// Differs from k094V1Output in its name, in accepting headphones only, and in creating the
// surround effect unit.
const Chip094V1OutputKind kBrannoch094V1Output = {"CUSBBrannoch094V1OutputTerminalUnit",
                                                  kHeadphonesOnly,
                                                  1,
                                                  NewChip094V1EffectUnit<CUSBBrannoch094V1SurroundUnit>,
                                                  &kChip094V1OutputJacks,
                                                  FALSE,
                                                  STATUS_INVALID_PARAMETER};

CUSBAb094V1FeatureUnit::CUSBAb094V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10FeatureUnit(Outer, UnitId, k094V1Feature) {}

// --- microphone input terminal ---

CUSB094V1InputTerminalUnit::CUSB094V1InputTerminalUnit(PUNKNOWN Outer, ULONG UnitId)
    : Chip4M31Terminal(kMicrophone, Outer, UnitId, k094V1TerminalRequests) {}

// The microphone index is appended and made current before the class Init runs. A failing Append
// returns before any descriptor parsing.
NTSTATUS CUSB094V1InputTerminalUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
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

NTSTATUS CUSB094V1InputTerminalUnit::GetJackCount(ULONG* Count, ULONG Entry) {
  // An entry with no jack fails instead of reporting 0.
  return FailWithoutJack(m_Types.GetJackCount(Count, Entry), Count);
}

// --- headphone and speaker output terminals ---

CUSB094V1OutputTerminalUnit::CUSB094V1OutputTerminalUnit(PUNKNOWN Outer, ULONG UnitId, const Chip094V1OutputKind& Kind)
    : Chip4M31Terminal(*Kind.Jacks, Outer, UnitId, k094V1TerminalRequests, BOOLEAN(FALSE)), m_Kind(Kind) {}

// Only the given index is appended, and the current type is set later in StartIndexChosen. The
// effect flag is stored before the class Init, so it is already set if that Init reaches
// AddUnitsAfterNodes.
NTSTATUS CUSB094V1OutputTerminalUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, ULONG EffectFlag) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = m_Types.Append(Index);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_EffectFlag = EffectFlag;
  status = CUSB10OutputTerminalUnit::Init(Descriptor, Hal);
  if (!NT_SUCCESS(status)) {
    // The trace carries the kind's name so that the two output classes can be told apart; the
    // status is still returned.
    HalTraceError("%s::Init unit %u: 0x%08X", m_Kind.Name, m_UnitId, status);
  }
  return status;
}

// Before the terminal chains its units, so that the effect unit is on the render path.
NTSTATUS CUSB094V1OutputTerminalUnit::AddUnitsAfterNodes(CAudioHal* Hal) {
  PAGED_CODE();
  // A zero flag adds no unit and succeeds.
  if (m_EffectFlag == 0) {
    return STATUS_SUCCESS;
  }
  // The new effect unit takes the HAL's current unit count as its id.
  return AttachOptionalChipEffectUnit(this, Hal, m_Kind.NewEffectUnit(Hal->GetUnitCount()),
                                      static_cast<TerminalInterface*>(this), kChipEffectControl, m_Kind.Name);
}

NTSTATUS CUSB094V1OutputTerminalUnit::GetJackCount(ULONG* Count, ULONG Entry) {
  return FailWithoutJack(m_Types.GetJackCount(Count, Entry), Count);
}

void CUSB094V1OutputTerminalUnit::StartIndexChosen() {
  PAGED_CODE();
  // The listed types are adopted first, then the chosen start index becomes the type list's
  // current entry.
  AdoptListedTypes();
  m_Types.SetCurrent(m_CurrentIndex);
}

NTSTATUS CUSB094V1OutputTerminalUnit::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) {
  PAGED_CODE();
  ULONG jacks = 0;
  // The status is ignored because jacks stays 0 when the count fails, which the check below treats
  // as no jack.
  m_Types.GetJackCount(&jacks, Entry);
  // A null or zero-sized buffer still goes to the base call even without a jack. Only a real
  // buffer for a jackless entry gets the kind's UnlistedJack status.
  if (Records != nullptr && Size != 0 && jacks == 0) {
    return m_Kind.UnlistedJack;
  }
  return Chip4M31Terminal::GetJackDescription(Size, Records, Entry);
}

BOOLEAN CUSB094V1OutputTerminalUnit::AcceptsReportedType(USHORT Type) const {
  // Linear match against the kind's type list; an empty list accepts nothing.
  for (ULONG i = 0; i < m_Kind.TypeCount; ++i) {
    if (m_Kind.Types[i] == Type) {
      return TRUE;
    }
  }
  return FALSE;
}
