// Ab093V1 descriptor units; paged, PASSIVE_LEVEL.
#include "chips/ab093v1/USBAb093V1Units.h"

#include "chips/4m62/USB4M62Units.h"
#include "uac1/Uac1FeatureControls.h"

namespace {

constexpr ULONG kVendorLengthOffset = 16;
constexpr ULONG kSpeakerIndex = 1;
constexpr ULONG kHeadphoneIndex = 2;
constexpr ULONG kSpdifIndex = 3;
constexpr ULONG kNoMaskIndex = kTerminalTypeIndexCount;

const Uac1FeatureVariant kAb093V1Feature = {VolumeKind::Floor, TRUE, kTag93V1, TRUE};
constexpr UacTerminalRequests k093V1TerminalRequests = Uac1VendorTerminalRequests(kTag93V1);

constexpr TerminalIndexRow kDescriptorIndexes[] = {
    // first type, last type, terminal type index
    {0x0101, 0x0101, 0},  {0x0301, 0x0301, 1}, {0x0302, 0x0302, 2}, {0x0401, 0x0401, 13}, {0x0402, 0x0402, 14},
    {0x0404, 0x0404, 18}, {0x0601, 0x0601, 6}, {0x0603, 0x0603, 6}, {0x0605, 0x0605, 3},
};
// index, jacks, count
constexpr ChipJackSet kJackSets[] = {
    {kSpeakerIndex, kChipJackFrontGreen, 1},
    {kHeadphoneIndex, kChipJackFrontGreen, 1},
};
const Chip4M31TerminalKind kJacks = {kJackSets, 2};
const ChipFixedTerminalKind kOutputKind = {
    "CUSB093V1OutputTerminal", &kJacks, MAP(kDescriptorIndexes, 1), 0x003E02A4, kNoMaskIndex, 0, kTag93V1};

}  // namespace

// --- feature unit ---

CAb093V1FeatureUnit::CAb093V1FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10FeatureUnit(Outer, UnitId, kAb093V1Feature) {}

BOOLEAN CAb093V1FeatureUnit::Supports(ULONG Control) const {
  const UCHAR* block = VendorBlock();
  if ((Control & kUac1VendorControlBit) != 0 && block != nullptr &&
      (block[kVendorLengthOffset] | block[kVendorLengthOffset + 1]) == 0) {
    return FALSE;
  }
  return CUSB10FeatureUnit::Supports(Control);
}

NTSTATUS CAb093V1FeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  if (!Supports(kUac1ControlMute)) {
    HalTraceError("CAb093V1FeatureUnit::InitFeatureUnit unit %u has no mute control", m_UnitId);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
#if !KORVEL_BUILD_KORVEL_TAMSIN
  // The second build's feature unit answers its feature controls' interface in place of the
  // switch one an effect unit needs; its control 140 is a feature control of its own.
  AddEffectUnit();
#endif
  return CUSB10FeatureUnit::InitFeatureUnit();
}

// The unit goes on without its effect unit; one whose Init failed is released, not kept.
void CAb093V1FeatureUnit::AddEffectUnit() {
  PAGED_CODE();
  const NTSTATUS status = AttachChipEffectUnit(
      this, m_Hal, new (NonPagedPoolNx, kTag93V1) CUSBAb093V1EffectUnit(nullptr, m_Hal->GetUnitCount()),
      static_cast<FeatureOnOffInterface*>(this), kChipEffectControl);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CAb093V1FeatureUnit::InitFeatureUnit unit %u goes without its effect unit: 0x%08X", m_UnitId,
                  status);
  }
}

NTSTATUS CAb093V1FeatureUnit::CreateDeviceSwitch(ULONG Control, ULONG Id) {
  PAGED_CODE();
  return AttachChipEffectUnit(this, m_Hal, new (NonPagedPoolNx, kTag93V1) CUSB4M62EffectUnit(nullptr, Id),
                              static_cast<FeatureOnOffInterface*>(this), Control);
}

// --- terminals ---

// The microphone's names: the output fields are the 4M31's, which the family's own output
// terminal does not use.
const Chip4M31TerminalNames k093V1Terminals = {"CUSB093V1OutputTerminal", k093V1TerminalRequests, &k4M31OutputJacks,
                                               k4M31ReportedTypes,        k4M31ReportedTypeCount, FALSE};

CUSB093V1OutputTerminal::CUSB093V1OutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : ChipFixedOutputTerminal(kOutputKind, Outer, UnitId) {}

NTSTATUS CUSB093V1OutputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal, BOOLEAN Spdif, BOOLEAN Headphones) {
  PAGED_CODE();
  const ULONG indexes[] = {Headphones ? kHeadphoneIndex : kSpeakerIndex, kSpdifIndex};
  return InitWithTypes(Descriptor, Hal, indexes, Spdif ? 2 : 1);
}
