// The 7J17 unit set. Descriptor units: paged, PASSIVE_LEVEL; the swap's Process: non-paged.
#include "USB7J17Units.h"

#include "PoolTag.h"
#include "StreamEngine.h"

namespace {

constexpr LONG kMinusInfinity = LONG(0x80000000);
constexpr LONG kScaledResolution = 0x18000;  // 1.5 dB
constexpr ULONG kSwapChannels = 8;

const Uac1FeatureVariant k7J17Feature = {VolumeKind::Volume, FALSE, kTagChip7J17};

LONG Clamped(LONGLONG Value) {
  if (Value > MAXLONG) {
    return MAXLONG;
  }
  return Value <= LONGLONG(kMinusInfinity) ? kMinusInfinity + 1 : LONG(Value);
}

}  // namespace

// negative shown, negative device, positive shown, low bits cleared from the maximum, tone ranges scaled
const Chip7J17VolumeScale kChip7J17LoopbackScale = {3, 2, 3, 0x000F, TRUE};
const Chip7J17VolumeScale kChip7J17RecordScale = {3, 8, 3, 0x00FF, FALSE};

CJQ7J17ScaledFeatureUnit::CJQ7J17ScaledFeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Chip7J17VolumeScale& Scale)
    : CUSB10FeatureUnit(Outer, UnitId, k7J17Feature), m_Scale(Scale) {}

// Divisions truncate toward zero, as the chip's own tables were made.
LONG CJQ7J17ScaledFeatureUnit::Shown(LONG DeviceLevel) const {
  if (DeviceLevel == kMinusInfinity) {
    return DeviceLevel;
  }
  const LONGLONG level = DeviceLevel;
  return Clamped(level < 0 ? level * m_Scale.NegativeShown / m_Scale.NegativeDevice : level * m_Scale.PositiveShown);
}

LONG CJQ7J17ScaledFeatureUnit::Device(LONG ShownLevel) const {
  if (ShownLevel == kMinusInfinity) {
    return ShownLevel;
  }
  const LONGLONG level = ShownLevel;
  return Clamped(level < 0 ? level * m_Scale.NegativeDevice / m_Scale.NegativeShown : level / m_Scale.PositiveShown);
}

NTSTATUS CJQ7J17ScaledFeatureUnit::GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) {
  PAGED_CODE();
  const NTSTATUS status = CUSB10FeatureUnit::GetVolumeValue(Control, Channel, Value);
  if (NT_SUCCESS(status)) {
    *Value = Shown(*Value);
  }
  return status;
}

NTSTATUS CJQ7J17ScaledFeatureUnit::SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) {
  PAGED_CODE();
  return CUSB10FeatureUnit::SetVolumeValue(Control, Channel, Device(Value));
}

NTSTATUS CJQ7J17ScaledFeatureUnit::GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  NTSTATUS status = CUSB10FeatureUnit::GetVolumeRange(Control, Maximum, Minimum, Resolution);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const BOOLEAN tone = Uac1FeatureControls::ValueLength(Control) == 1;
  if (tone && !m_Scale.ScalesToneRanges) {
    return status;
  }
  if (!tone) {
    const SHORT maximum = SHORT(USHORT(*Maximum >> 8) & ~m_Scale.MaximumLowBits);
    *Maximum = LONG(maximum) * 256;
  }
  *Maximum = Shown(*Maximum);
  *Minimum = Shown(*Minimum);
  *Resolution = kScaledResolution;
  return status;
}

NTSTATUS CJQ7J17LedLoopbackFeatureUnit::GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) {
  PAGED_CODE();
  if (Channel != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = CJQ7J17LoopbackFeatureUnit::GetOnOffValue(Control, Channel, Value);
  if (NT_SUCCESS(status)) {
    m_LastMute = *Value;
  }
  return status;
}

// The chosen value is kept only once the device took it.
NTSTATUS CJQ7J17LedLoopbackFeatureUnit::SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) {
  PAGED_CODE();
  if (Channel != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = CJQ7J17LoopbackFeatureUnit::SetOnOffValue(Control, Channel, UCHAR(Value | m_ForcedMute));
  if (NT_SUCCESS(status)) {
    m_LastMute = Value;
  }
  return status;
}

NTSTATUS CJQ7J17LedLoopbackFeatureUnit::SetMuteLedState(UCHAR ForcedMute) {
  PAGED_CODE();
  m_ForcedMute = ForcedMute;
  return SetOnOffValue(kUac1ControlMute, 0, m_LastMute);
}

NTSTATUS CJQ7J17ChannelSwapUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  if (Object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Object = nullptr;
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_DspUnitInterface)) {
    return AnswerInterface(static_cast<DspUnitInterface*>(this), Object);
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS CJQ7J17ChannelSwapUnit::Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG) {
  if (Format == nullptr || Data == nullptr || EffectiveFormatTag(*Format) != WAVE_FORMAT_PCM ||
      Format->Format.nChannels != kSwapChannels) {
    return STATUS_SUCCESS;
  }
  auto** channels = static_cast<float**>(Data);
  float* third = channels[4];
  float* fourth = channels[5];
  channels[4] = channels[6];
  channels[5] = channels[7];
  channels[6] = third;
  channels[7] = fourth;
  return STATUS_SUCCESS;
}
