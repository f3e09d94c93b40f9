// The 352Q effect unit: paged initialisation and value handling, non-paged processing.
#include "chips/352q/USB352QEffectUnit.h"

#include <ipps.h>

#include "common/CoreTrace.h"
#include "common/PoolHelpers.h"
#include "engine/StreamEngine.h"
#include "effects/USB20ChannelConversion.h"
#include "units/UsbUnitValues.h"

namespace {

// Index of the on/off switch in m_Values. Any nonzero value turns the effect on.
constexpr ULONG kValueSwitch = 0;
// Every speaker starts at this distance; only the angles differ.
constexpr LONG kDefaultDistance = 30;
// front left, front right, back left, back right, centre, side left, side right, LFE
constexpr LONG kDefaultAngles[CUSB352QEffectUnit::kSpeakers] = {-30, 30, -150, 150, 0, -100, 100, 15};

// The wet and dry limiters differ only in this parameter, passed as Create's third argument.
constexpr float kWetParameter = 2.0f;
constexpr float kDryParameter = 1.0f;
constexpr float kProcessorGain = 1.0f;
constexpr ULONG kProcessorMode = 0;
constexpr float kWetGain = 1.5848f;  // about +4 dB
constexpr ULONG kDeviceChannels = 2;
constexpr ULONG kWetOnFadeOutChannels = 6;  // from here the wet set stays while the fade takes it out
constexpr bool kWetIsStereo = true;         // the panner and the virtualizer render every speaker to the pair

// Speaker k's distance sits at 1+2k and its angle at 2+2k. For example, speaker 7 uses 15 and 16,
// so eight speakers fill indexes 1 to 16 and kValues is 17.
constexpr ULONG DistanceOf(ULONG Speaker) { return 1 + 2 * Speaker; }
constexpr ULONG AngleOf(ULONG Speaker) { return 2 + 2 * Speaker; }

}  // namespace

// The lock is ready before Init, which already applies values under it.
CUSB352QEffectUnit::CUSB352QEffectUnit(PUNKNOWN Outer, ULONG UnitId) : CValueArrayBaseUnit(Outer, UnitId) {
  KeInitializeSpinLock(&m_Lock);
}

// The virtualizer is built in zeroed pool, so it is released by its own Free followed by the pool
// free. m_Hrtf is checked because a failed Init can leave it null.
CUSB352QEffectUnit::~CUSB352QEffectUnit() {
  delete m_Panner;
  m_Panner = nullptr;
  if (m_Hrtf != nullptr) {
    m_Hrtf->Free();
    FreeTaggedPool(m_Hrtf);
    m_Hrtf = nullptr;
  }
  EffectBlockProcessor::Destroy(m_WetProcessor);
  EffectBlockProcessor::Destroy(m_DryProcessor);
}

// The base's interfaces are tried first. DspUnitInterface is offered only when the base declines
// and Object is non-null.
NTSTATUS CUSB352QEffectUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  NTSTATUS status = CValueArrayBaseUnit::NonDelegatingQueryInterface(Iid, Object);
  if (NT_SUCCESS(status) || Object == nullptr) return status;
  if (IsEqualGUID(Iid, IID_DspUnitInterface)) return AnswerInterface(static_cast<DspUnitInterface*>(this), Object);
  return status;
}

// ---- initialisation (PASSIVE_LEVEL) ----

NTSTATUS CUSB352QEffectUnit::Init(PDEVICE_OBJECT Device) {
  PAGED_CODE();
  // Kept for the Settings reads of LoadStoredValues and the writes of SetValues.
  m_Device = Device;
  m_ValueCount = kValues;
  m_NodeGuid = k352QEffectNodeGuid;
  // The channel sets and every effect object must exist, or Init stops before any value is set.
  NTSTATUS status = m_Sets.Allocate(kTagChip352Q) ? CreateEffects() : STATUS_INSUFFICIENT_RESOURCES;
  if (!NT_SUCCESS(status)) {
    CoreTrace(TRACE_LEVEL_ERROR, "CUSB352QEffectUnit::Init unit %u: no memory for its effects", m_UnitId);
    return status;
  }
  // m_Applied still holds zeros and every default distance is 30, so ApplyValues pushes all eight
  // speakers to the panner.
  for (ULONG k = 0; k < kSpeakers; ++k) {
    m_Values[DistanceOf(k)] = kDefaultDistance;
    m_Values[AngleOf(k)] = kDefaultAngles[k];
  }
  {
    ChipUnitLock lock(&m_Lock);
    ApplyValues();
  }
  // The stored values take effect when the stream starts.
  LoadStoredValues();
  return CValueArrayBaseUnit::Init(0);
}

NTSTATUS CUSB352QEffectUnit::CreateEffects() {
  PAGED_CODE();
  m_Panner =
      SpeakerShiftPanner::Construct(AllocateZeroedPool(sizeof(SpeakerShiftPanner), NonPagedPoolNx, kTagChip352Q));
  m_Hrtf = HrtfVirtualizer::Construct(AllocateZeroedPool(sizeof(HrtfVirtualizer), NonPagedPoolNx, kTagChip352Q));
  // Short-circuit order makes sure Allocate runs only on objects that were constructed. A failure
  // leaves what was already created for the destructor.
  if (m_Panner == nullptr || m_Hrtf == nullptr || !m_Panner->Allocate() || !m_Hrtf->Allocate()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_WetProcessor = EffectBlockProcessor::Create(kTagChip352Q, kProcessorMode, kWetParameter, kProcessorGain);
  m_DryProcessor = EffectBlockProcessor::Create(kTagChip352Q, kProcessorMode, kDryParameter, kProcessorGain);
  return m_WetProcessor != nullptr && m_DryProcessor != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

// Every value is a whole i32 the topology may set, so any stored one is taken as it is.
void CUSB352QEffectUnit::LoadStoredValues() {
  PAGED_CODE();
  // An index whose read fails keeps its default.
  for (ULONG i = 0; i < kValues; ++i) {
    LONG value = 0;
    if (NT_SUCCESS(AccessUnitParameter(m_Device, kSettingsRead, m_UnitId, i, &value, sizeof(value)))) {
      m_Values[i] = value;
    }
  }
}

// ---- values; the unit lock is held where they reach the processing (C11) ----

void CUSB352QEffectUnit::ApplyValues() {
  // Without every effect object nothing is applied, not even the switch.
  if (!Ready()) return;
  for (ULONG k = 0; k < kSpeakers; ++k) {
    const LONG distance = m_Values[DistanceOf(k)];
    const LONG angle = m_Values[AngleOf(k)];
    // Only speakers whose distance or angle changed since the last apply are repositioned.
    if (distance != m_Applied[DistanceOf(k)] || angle != m_Applied[AngleOf(k)]) {
      m_Panner->SetChannelPosition(k, float(distance), float(angle));
    }
  }
  const ULONG previous = m_Switch;
  m_Switch = ULONG(m_Values[kValueSwitch]);
  // The next Process consumes this flag and starts the fade.
  if (previous != m_Switch) m_SwitchChanged = TRUE;
  // The whole array, switch included, is copied, so the next call sees only later changes.
  RtlCopyMemory(m_Applied, m_Values, sizeof(m_Applied));
  CoreTrace(TRACE_LEVEL_VERBOSE, "CUSB352QEffectUnit::ApplyValues unit %u switch %u", m_UnitId, m_Switch);
}

NTSTATUS CUSB352QEffectUnit::GetValues(ULONG First, ULONG Count, LONG* Values) {
  PAGED_CODE();
  // Count is checked before First > kValues - Count, so First + Count cannot overflow. For
  // example, First 16 with Count 1 passes, while First 16 with Count 2 fails.
  if (Values == nullptr || Count > kValues || First > kValues - Count) return STATUS_INVALID_PARAMETER;
  RtlCopyMemory(Values, &m_Values[First], SIZE_T(Count) * sizeof(LONG));
  return STATUS_SUCCESS;
}

NTSTATUS CUSB352QEffectUnit::SetValues(ULONG First, ULONG Count, const LONG* Values) {
  PAGED_CODE();
  if (Values == nullptr || Count > kValues || First > kValues - Count) return STATUS_INVALID_PARAMETER;
  {
    ChipUnitLock lock(&m_Lock);
    RtlCopyMemory(&m_Values[First], Values, SIZE_T(Count) * sizeof(LONG));
    ApplyValues();
  }
  // Settings are written after the lock is released, one value per index. Their results are
  // ignored, so SetValues succeeds even when storing fails.
  for (ULONG i = First; i < First + Count; ++i) {
    LONG value = Values[i - First];
    AccessUnitParameter(m_Device, kSettingsWrite, m_UnitId, i, &value, sizeof(value));
  }
  return STATUS_SUCCESS;
}

NTSTATUS CUSB352QEffectUnit::ValueAccess(ULONG Index, ULONG* Max, ULONG* Min, ULONG* Step) {
  // Every index reports the full LONG range in steps of 1.
  if (Index >= kValues || Max == nullptr || Min == nullptr || Step == nullptr) return STATUS_INVALID_PARAMETER;
  *Max = 0x7FFFFFFF;
  *Min = 0x80000000;
  *Step = 1;
  return STATUS_SUCCESS;
}

// ---- processing (up to DISPATCH_LEVEL) ----

NTSTATUS CUSB352QEffectUnit::Reserved1() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSB352QEffectUnit::Reserved2() { return STATUS_NOT_IMPLEMENTED; }

NTSTATUS CUSB352QEffectUnit::StartDSP(const WAVEFORMATEXTENSIBLE* Format) {
  PAGED_CODE();
  if (Format == nullptr || !Ready()) return STATUS_INVALID_PARAMETER;
  ChipUnitLock lock(&m_Lock);
  // The limiters get the float counterpart of the stream format. The virtualizer takes the rate
  // and drops its history. ApplyValues then pushes anything changed, including values loaded from
  // Settings.
  m_Format = *Format;
  m_FloatFormat = CUSB20ChannelConversion::FloatFormatOf(m_Format);
  m_WetProcessor->SetFormat(&m_FloatFormat);
  m_DryProcessor->SetFormat(&m_FloatFormat);
  m_Hrtf->SetSampleRate(m_Format.Format.nSamplesPerSec);
  m_Hrtf->Reset();
  ApplyValues();
  return STATUS_SUCCESS;
}

NTSTATUS CUSB352QEffectUnit::Reset() {
  // Without effect objects there is nothing to reset, and the call succeeds. The virtualizer is
  // not reset here.
  if (!Ready()) return STATUS_SUCCESS;
  ChipUnitLock lock(&m_Lock);
  m_WetProcessor->Reset();
  m_DryProcessor->Reset();
  return STATUS_SUCCESS;
}

// Stopping resets only the limiters; the switch and positions stay.
NTSTATUS CUSB352QEffectUnit::StopDSP() { return Reset(); }

// A stereo block has nothing to place and passes through, as does one the sets cannot hold.
BOOLEAN CUSB352QEffectUnit::Processable(const WAVEFORMATEXTENSIBLE& Format, ULONG Frames) const {
  const ULONG channels = Format.Format.nChannels;
  // Example: a 6-channel PCM block is processed when the sets can hold its channels and frames,
  // while a 2-channel block never is.
  return Ready() && EffectiveFormatTag(Format) == WAVE_FORMAT_PCM && channels != 0 && channels != kDeviceChannels &&
         channels <= ChipChannelSets::kChannels && Frames <= ChipChannelSets::kFrames;
}

NTSTATUS CUSB352QEffectUnit::Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) {
  if (Format == nullptr || Data == nullptr) return STATUS_SUCCESS;
  ChipUnitLock lock(&m_Lock);
  // The change is taken by exactly one block, processed or not.
  const BOOLEAN changed = m_SwitchChanged;
  m_SwitchChanged = FALSE;
  // The fade length is given in frames per millisecond, which is 48 at 48000 Hz. The fade starts
  // even when the block then passes through.
  if (changed) m_Sets.StartFade(m_Switch != 0, FramesPerMs());
  if (!Processable(*Format, Frames)) return STATUS_SUCCESS;
  // Data is taken as an array of per-channel float pointers.
  RunBlock(static_cast<float* const*>(Data), Format->Format.nChannels, Frames);
  return STATUS_SUCCESS;
}

void CUSB352QEffectUnit::RunBlock(float* const* Channels, ULONG ChannelCount, ULONG Frames) {
  m_Sets.Load(Channels, ChannelCount, Frames);
  float* const* wetSet = m_Sets.Wet();
  // Only the pair leaves the sets (Store), so the limiters write back only the pair.
  m_DryProcessor->Process(m_Sets.Dry(), Frames, kDeviceChannels);
  // From here on, the effects work on the sets' buffers; Data changes only in Store.
  m_Panner->Process(wetSet, wetSet, Frames);
  m_Hrtf->Process(wetSet, nullptr, Frames);
  for (ULONG c = 0; c < ChannelCount; ++c) ippsMulC_32f_I(kWetGain, wetSet[c], int(Frames));
  m_WetProcessor->Process(wetSet, Frames, kDeviceChannels);
  // Example: with the switch off, 6 channels and a fade to dry running, the wet set keeps being
  // stored. With 4 channels the dry set is stored.
  const bool wet = m_Switch != 0 || (ChannelCount >= kWetOnFadeOutChannels && m_Sets.FadingToDry());
  m_Sets.Store(wet, kWetIsStereo, FramesPerMs(), Channels, ChannelCount, Frames);
}
