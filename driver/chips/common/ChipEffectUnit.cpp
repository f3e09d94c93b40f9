// The chip effect units: paged initialisation and parameter handling, non-paged processing.
#include "chips/common/ChipEffectUnit.h"

#include "common/CoreTrace.h"
#include "common/PoolHelpers.h"
#include "interfaces/SettingsAccess.h"
#include "engine/StreamEngine.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "effects/USB20ChannelConversion.h"
#include "units/UsbUnitValues.h"

namespace {

// Third argument to EffectBlockProcessor::Create for the wet processor. The dry processor gets
// kDryParameter instead, with the same mode and gain.
constexpr float kWetParameter = 2.0f;
constexpr float kDryParameter = 1.0f;
constexpr float kProcessorGain = 1.0f;
constexpr ULONG kProcessorMode = 0;
// Valid modes are 0 to 2. LoadParameters skips a stored mode of 3 or more, and SetParamValue skips
// a requested one. A negative value becomes a large ULONG, so it is skipped too.
constexpr ULONG kModeCount = 3;
constexpr ULONG kVariantSelectable = 2;  // the highest variant Selection applies; it means 0
constexpr ULONG kSurroundPreset = 3;
constexpr ULONG kSurroundSize = 0;
// Stereo is used in four places: the surround effect's initial format, the dry processor's channel
// count, the wet processor's count when SurroundPass is set, and the channel count that Process
// passes through untouched.
constexpr ULONG kDeviceChannels = 2;

// The surround effect's format before StartDSP: float stereo at 44.1 kHz.
constexpr ULONG kInitialSurroundRate = 44100;
constexpr USHORT kInitialSurroundBits = 16;

// Fills only the basic WAVEFORMATEX fields with the float tag; cbSize and the extensible part stay
// zero. nBlockAlign is computed in ULONG, then narrowed. Example: 2 channels of 16 bits gives 4
// bytes, and at 44100 Hz that is 176400 bytes per second.
WAVEFORMATEXTENSIBLE FloatRecord(USHORT channels, ULONG rate, USHORT bits) {
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_IEEE_FLOAT;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.wBitsPerSample = bits;
  format.Format.nBlockAlign = USHORT(ULONG(bits) * channels / 8);
  format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
  return format;
}

}  // namespace

// m_Traits is a reference, so the traits object must outlive the unit. CChipEffect passes a
// namespace-scope object.
CChipEffectUnit::CChipEffectUnit(PUNKNOWN outer, ULONG unitId, const ChipEffectTraits& traits)
    : CUSBDevSpecificSwitchUnit(outer, unitId), m_Traits(traits) {}

// Init creates the wet processor, the dry processor and the surround effect in that order and
// stops at the first failure. Whichever it never reached are still null from their initialisers.
CChipEffectUnit::~CChipEffectUnit() {
  EffectBlockProcessor::Destroy(m_WetProcessor);
  EffectBlockProcessor::Destroy(m_DryProcessor);
  delete m_Surround;
  m_Surround = nullptr;
}

// ---- initialisation (PASSIVE_LEVEL) ----

NTSTATUS CChipEffectUnit::Init(IUnknown* owner, ULONG control, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  // A SettingsOnly source reads only the stored value. Every other source goes through
  // InitDevSpecificSwitch. This status is the only one Init ever returns.
  const NTSTATUS status = m_Traits.SwitchSource == ChipSwitchSource::SettingsOnly
                              ? InitSwitchFromSettings(control, deviceObject)
                              : InitDevSpecificSwitch(this, owner, control, deviceObject);
  if (!NT_SUCCESS(status)) return status;
  // Exposes the two parameters, mode and variant.
  m_ValueCount = kParameters;
  m_NodeGuid = kChipEffectNodeGuid;
  // Whatever cannot be had leaves the unit passing audio through; the unit itself stands.
  if (m_Sets.Allocate(m_Traits.BufferTag)) {
    // Each object is created only if the previous one exists. A null m_Surround therefore implies
    // the sets, both processors or the surround could not be had, and Processes() reports FALSE.
    m_WetProcessor = EffectBlockProcessor::Create(m_Traits.BufferTag, kProcessorMode, kWetParameter, kProcessorGain);
  }
  if (m_WetProcessor != nullptr) {
    m_DryProcessor = EffectBlockProcessor::Create(m_Traits.BufferTag, kProcessorMode, kDryParameter, kProcessorGain);
  }
  if (m_DryProcessor != nullptr) CreateSurround();
  // In this case the status is still returned unchanged, and m_Params stays at its zero
  // initialisers because LoadParameters, which dereferences m_Surround, is not reached.
  if (m_Surround == nullptr) {
    CoreTrace(TRACE_LEVEL_WARNING, "%s::Init unit %u passes audio through: no memory for its effects", m_Traits.Name,
              m_UnitId);
    return status;
  }
  LoadParameters();
  return status;
}

// The device object is read from the HAL first. The lambda captures it and owner by reference, so
// AttachChildUnit must run Init before returning.
NTSTATUS AttachChipEffectUnit(CUSBUnit* parent, CAudioHal* hal, CChipEffectUnit* effect, IUnknown* owner,
                              ULONG control) {
  PAGED_CODE();
  const PDEVICE_OBJECT device = hal->GetDeviceObject();
  return AttachChildUnit(parent, hal, effect,
                         [&](CChipEffectUnit* unit) { return unit->Init(owner, control, device); });
}

// A null effect is traced and answered with STATUS_SUCCESS so the parent carries on. Otherwise the
// call is exactly AttachChipEffectUnit.
NTSTATUS AttachOptionalChipEffectUnit(CUSBUnit* parent, CAudioHal* hal, CChipEffectUnit* effect, IUnknown* owner,
                                      ULONG control, const char* parentName) {
  PAGED_CODE();
  if (effect == nullptr) {
    HalTraceError("%s unit %u goes without its effect unit: no memory", parentName, parent->GetUnitId());
    return STATUS_SUCCESS;
  }
  return AttachChipEffectUnit(parent, hal, effect, owner, control);
}

// Sets the fields that the device path would otherwise set. Both change flags are cleared so that
// the first Process call starts no fade.
NTSTATUS CChipEffectUnit::InitSwitchFromSettings(ULONG control, PDEVICE_OBJECT deviceObject) {
  PAGED_CODE();
  m_Control = control;
  m_DeviceObject = deviceObject;
  m_Changed = 0;
  m_SecondChanged = 0;
  UCHAR value = 0;
  // The read's status is not checked. value starts at 0, so a read that writes nothing leaves the
  // switch value 0.
  AccessUnitValue(m_DeviceObject, kSettingsRead, m_UnitId, &value, sizeof(value));
  m_SwitchValue = value;
  return CDevSpecificBaseUnit::Init(0);
}

void CChipEffectUnit::CreateSurround() {
  PAGED_CODE();
  SurroundEffect* effect =
      SurroundEffect::Construct(AllocateZeroedPool(sizeof(SurroundEffect), NonPagedPoolNx, m_Traits.BufferTag));
  if (effect == nullptr) return;
  // Here nBlockAlign is 2 * 16 / 8 = 4 and nAvgBytesPerSec is 4 * 44100 = 176400. The record is a
  // member, so its address stays valid after this call. StartDSP rewrites the same member and
  // passes it again.
  m_SurroundFormat = FloatRecord(kDeviceChannels, kInitialSurroundRate, kInitialSurroundBits);
  effect->SetFormat(&m_SurroundFormat);
  effect->SetActive(1);
  effect->SetEnabled(0);
  // Only the Selection policy zeroes both modes here. Under Plain the effect keeps its own off
  // mode, which LoadParameters then reads back as the initial mode.
  if (m_Traits.Variant == ChipVariantPolicy::Selection) {
    effect->SetOnMode(0);
    effect->SetOffMode(0);
  }
  effect->SetOffPreset(kSurroundPreset);
  effect->SetOnPreset(kSurroundPreset);
  effect->SetSize(kSurroundSize);
  // Published only once configured, so Init's null check sees either no effect or a fully set one.
  m_Surround = effect;
}

// The surround effect's own settings first, then the stored values; a stored mode outside
// 0 to 2 is no mode and leaves the initial one (C9).
void CChipEffectUnit::LoadParameters() {
  PAGED_CODE();
  m_Params[kParamMode] = LONG(m_Surround->GetOffMode());
  // Example: under Selection, off variant 0 with engine flag 1 makes the initial variant 2.
  // Without a stored value, ApplyVariant(2) reaches SelectVariant, which applies 0, clears the
  // engine flag and rewrites the parameter to 0.
  const bool untouchedEngine = m_Surround->GetOffVariant() == 0 && m_Surround->GetEngineFlag() == 1;
  m_Params[kParamVariant] = m_Traits.Variant == ChipVariantPolicy::Selection && untouchedEngine
                                ? LONG(kVariantSelectable)
                                : LONG(m_Surround->GetOffVariant());
  for (ULONG i = 0; i < kParameters; ++i) {
    LONG value = 0;
    // A failed read keeps the initial value taken from the surround effect.
    if (!NT_SUCCESS(AccessUnitParameter(m_DeviceObject, kSettingsRead, m_UnitId, i, &value, sizeof(value)))) continue;
    // Variants are not range-checked here. SelectVariant ignores values above 2, and Plain treats
    // any non-zero value as 1.
    if (i == kParamMode && ULONG(value) >= kModeCount) continue;
    m_Params[i] = value;
  }
  // The spin lock covers only the surround changes, which a concurrent Process pass reads. The
  // variant is applied before the mode.
  ChipUnitLock lock(&m_Lock);
  ApplyVariant(ULONG(m_Params[kParamVariant]));
  ApplyMode(ULONG(m_Params[kParamMode]));
}

// ---- surround settings; callers hold the unit lock, which a surround pass runs under (C11) ----

void CChipEffectUnit::ApplyMode(ULONG mode) {
  // The effect's enabled state decides whether the on mode or the off mode is written. A value
  // that already matches is not set again.
  if (m_Surround == nullptr) return;
  if (m_Surround->GetEnabled() != 0) {
    if (m_Surround->GetOnMode() != mode) m_Surround->SetOnMode(mode);
  } else if (m_Surround->GetOffMode() != mode) {
    m_Surround->SetOffMode(mode);
  }
}

void CChipEffectUnit::ApplyVariant(ULONG variant) {
  if (m_Surround == nullptr) return;
  if (m_Traits.Variant == ChipVariantPolicy::Selection) {
    SelectVariant(variant);
  } else {
    ApplyPlainVariant(variant != 0);
  }
}

// on is 0 or 1, and the same value goes to both the on and off states.
void CChipEffectUnit::ApplyPlainVariant(BOOLEAN on) {
  if (m_Surround->GetOnVariant() != ULONG(on)) m_Surround->SetOnVariant(on);
  if (m_Surround->GetOffVariant() != ULONG(on)) m_Surround->SetOffVariant(on);
}

void CChipEffectUnit::SelectVariant(ULONG variant) {
  // Above 2 nothing changes, including m_Params.
  if (variant > kVariantSelectable) return;
  const ULONG effective = variant == kVariantSelectable ? 0 : variant;
  if (m_Surround->GetOnVariant() != effective) m_Surround->SetOnVariant(effective);
  if (m_Surround->GetOffVariant() != effective) m_Surround->SetOffVariant(effective);
  m_Surround->SetEngineFlag(0);
  // Records the applied value, for example 2 as 0. SetParamValue afterwards overwrites it with the
  // value as given.
  m_Params[kParamVariant] = LONG(effective);
}

// ---- switch and parameters (PASSIVE_LEVEL) ----

void CChipEffectUnit::StoreSwitch(UCHAR value) {
  PAGED_CODE();
  // Callers hold m_Mutex. The value is kept in m_SwitchValue and then written to settings, and the
  // write's status is not checked.
  MarkChangedTo(value);
  m_SwitchValue = value;
  AccessUnitValue(m_DeviceObject, kSettingsWrite, m_UnitId, &value, sizeof(value));
}

NTSTATUS CChipEffectUnit::SetSwitchValue(UCHAR value) {
  PAGED_CODE();
  switch (m_Traits.SwitchWrite) {
    case ChipSwitchWrite::Device:
      return CUSBDevSpecificSwitchUnit::SetSwitchValue(value);
    case ChipSwitchWrite::DeviceIgnoringRefusal: {
      // The owner's answer from SetOnOffValue is discarded. Only a null owner fails.
      if (m_Owner == nullptr) return STATUS_UNSUCCESSFUL;
      KernelMutexGuard guard(m_Mutex);
      m_Owner->SetOnOffValue(m_Control, 0, value);  // the effect follows the user, not the chip
      StoreSwitch(value);
      return STATUS_SUCCESS;
    }
    case ChipSwitchWrite::SettingsOnly:
      break;
  }
  KernelMutexGuard guard(m_Mutex);
  StoreSwitch(value);
  return STATUS_SUCCESS;
}

NTSTATUS CChipEffectUnit::Update() {
  PAGED_CODE();
  // Only SettingsOnly units skip the base Update.
  if (m_Traits.SwitchWrite != ChipSwitchWrite::SettingsOnly) return CUSBDevSpecificSwitchUnit::Update();
  KernelMutexGuard guard(m_Mutex);
  // Re-stores the value already held, under the mutex like SetSwitchValue.
  StoreSwitch(m_SwitchValue);
  return STATUS_INVALID_PARAMETER;  // nothing was read, so listeners are not told
}

NTSTATUS CChipEffectUnit::GetParamValue(ULONG start, ULONG count, LONG* values) {
  PAGED_CODE();
  // Checking count first keeps kParameters - count from wrapping. Example: start 1 with count 2 is
  // rejected because 1 > 0. A count of 0 copies nothing and succeeds.
  if (values == nullptr || count > kParameters || start > kParameters - count) return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_Mutex);
  RtlCopyMemory(values, &m_Params[start], count * sizeof(LONG));
  return STATUS_SUCCESS;
}

NTSTATUS CChipEffectUnit::SetParamValue(ULONG start, ULONG count, const LONG* values) {
  PAGED_CODE();
  if (values == nullptr || count == 0 || count > kParameters || start > kParameters - count)
    return STATUS_INVALID_PARAMETER;
  KernelMutexGuard guard(m_Mutex);
  // Indexed by absolute parameter index, not by position in values.
  bool accepted[kParameters] = {};
  bool any = false;
  {
    ChipUnitLock lock(&m_Lock);
    for (ULONG i = start; i < start + count; ++i) {
      const ULONG value = ULONG(values[i - start]);
      // A bad mode is skipped while the rest of the range still goes through. Example: start 0,
      // count 2, values {5, 1} applies and stores only the variant and returns success.
      if (i == kParamMode && value >= kModeCount) continue;
      // An unchanged value is not reapplied, but it is still accepted and persisted.
      if (LONG(value) != m_Params[i]) {
        if (i == kParamMode)
          ApplyMode(value);
        else
          ApplyVariant(value);
      }
      accepted[i] = any = true;
    }
  }
  // Reached only when the range held nothing but a rejected mode.
  if (!any) return STATUS_INVALID_PARAMETER;
  // PersistParameter is paged code, so it runs after the spin lock is released, while still under
  // m_Mutex.
  for (ULONG i = start; i < start + count; ++i) {
    if (!accepted[i]) continue;
    m_Params[i] = values[i - start];
    PersistParameter(i);
  }
  return STATUS_SUCCESS;
}

void CChipEffectUnit::PersistParameter(ULONG index) {
  PAGED_CODE();
  LONG value = m_Params[index];
  AccessUnitParameter(m_DeviceObject, kSettingsWrite, m_UnitId, index, &value, sizeof(value));
}

// No parameter ranges are reported.
NTSTATUS CChipEffectUnit::GetParamRange(ULONG, ULONG*, ULONG*, ULONG*) { return STATUS_INVALID_PARAMETER; }

// ---- processing (up to DISPATCH_LEVEL) ----

NTSTATUS CChipEffectUnit::Reserved1() { return STATUS_SUCCESS; }

NTSTATUS CChipEffectUnit::Reserved2() { return STATUS_SUCCESS; }

// The surround effect takes the client's channels, rate and bits with the float tag. The
// processors take the float form of the engine format, set under the lock.
NTSTATUS CChipEffectUnit::StartDSP(const WAVEFORMATEXTENSIBLE* format) {
  PAGED_CODE();
  if (format == nullptr) return STATUS_INVALID_PARAMETER;
  if (m_Surround != nullptr) {
    m_SurroundFormat =
        FloatRecord(format->Format.nChannels, format->Format.nSamplesPerSec, format->Format.wBitsPerSample);
    m_Surround->SetFormat(&m_SurroundFormat);
  }
  ChipUnitLock lock(&m_Lock);
  // FramesPerMs derives from this rate, for example 48000 Hz gives 48. Before the first StartDSP
  // it is 0.
  m_EngineFormat = *format;
  m_FloatFormat = CUSB20ChannelConversion::FloatFormatOf(m_EngineFormat);
  if (m_WetProcessor != nullptr) m_WetProcessor->SetFormat(&m_FloatFormat);
  if (m_DryProcessor != nullptr) m_DryProcessor->SetFormat(&m_FloatFormat);
  return STATUS_SUCCESS;
}

NTSTATUS CChipEffectUnit::Reset() {
  ChipUnitLock lock(&m_Lock);
  if (m_WetProcessor != nullptr) m_WetProcessor->Reset();
  if (m_DryProcessor != nullptr) m_DryProcessor->Reset();
  return STATUS_SUCCESS;
}

// Stopping only resets both processors' state; their formats and the surround effect stay as set.
NTSTATUS CChipEffectUnit::StopDSP() { return Reset(); }

NTSTATUS CChipEffectUnit::Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG frames) {
  // The flag is cleared even while passing through, so a switch change made without a surround
  // effect never starts a fade later.
  const BOOLEAN changed = InterlockedExchange(&m_SecondChanged, 0) != 0;
  if (m_Surround == nullptr) return STATUS_SUCCESS;
  if (changed) m_SwitchOn = LatchSwitchValue();
  ChipUnitLock lock(&m_Lock);
  // The fade starts with the change, whether this block is processed or not (C11: under the lock).
  if (changed) m_Sets.StartFade(m_SwitchOn != 0, FramesPerMs());
  // The fade has already started, so a block that is skipped here still advances nothing, but the
  // switch state is latched.
  if (format == nullptr || data == nullptr || EffectiveFormatTag(*format) != WAVE_FORMAT_PCM) return STATUS_SUCCESS;
  const ULONG channels = format->Format.nChannels;
  // A stereo block has nothing to mix down and passes through; the sets hold 8 x 512.
  if (channels == kDeviceChannels || channels == 0 || channels > ChipChannelSets::kChannels ||
      frames > ChipChannelSets::kFrames)
    return STATUS_SUCCESS;
  // data is treated as an array of per-channel float pointers.
  RunBlock(static_cast<float* const*>(data), channels, frames);
  return STATUS_SUCCESS;
}

void CChipEffectUnit::RunBlock(float* const* channels, ULONG channelCount, ULONG frames) {
  // Process reaches this only with m_Surround set, and Init sets that only after both processors
  // exist, so they are not null-checked.
  m_Sets.Load(channels, channelCount, frames);
  // The limiters write back only what leaves the sets (Store): the dry mix's pair, and the wet
  // set's pair when the surround pass mixed it, else every channel of it.
  m_DryProcessor->Process(m_Sets.Dry(), frames, kDeviceChannels);
  // With SurroundPass set, the surround effect renders the wet set before the wet limiter, which
  // then covers only the stereo pair.
  if (m_Traits.SurroundPass) m_Surround->Process(m_Sets.Wet(), frames);
  m_WetProcessor->Process(m_Sets.Wet(), frames, m_Traits.SurroundPass ? kDeviceChannels : channelCount);
  // Six channels and more stay on the wet set while the fade takes it out.
  const bool wet = m_SwitchOn != 0 || (channelCount >= 6 && m_Sets.FadingToDry());
  // Example: 8 channels, switch just turned off, fade running, so the wet set is still stored.
  // With 4 channels the switch alone decides.
  m_Sets.Store(wet, m_Traits.SurroundPass, FramesPerMs(), channels, channelCount, frames);
}
