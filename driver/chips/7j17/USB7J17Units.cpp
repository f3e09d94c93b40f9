// The 7J17 unit set. Descriptor units: paged, PASSIVE_LEVEL; the swap's Process: non-paged.
#include "chips/7j17/USB7J17Units.h"

#include <ipps.h>

#include <cmath>

#include "common/PoolTag.h"
#include "interfaces/SettingsAccess.h"
#include "engine/StreamEngine.h"
#include "interfaces/UnitTypes.h"

namespace {

// The minimum LONG marks minus infinity, a silenced level. Shown and Device pass it through
// unscaled, and Clamped keeps any scaled result off it.
constexpr LONG kMinusInfinity = LONG(0x80000000);
constexpr LONG kScaledResolution = 0x18000;  // 1.5 dB
constexpr ULONG kSwapChannels = 8;

// Both variants share volume kind and tag and differ only in their last field.
const Uac1FeatureVariant k7J17Feature = {VolumeKind::Volume, FALSE, kTagChip7J17, TRUE};
// The output unit reaches each control on the channel asked for only.
const Uac1FeatureVariant k7J17OutputFeature = {VolumeKind::Volume, FALSE, kTagChip7J17, FALSE};

// Narrows a 64-bit scaled level back to LONG. Anything at or below the minus-infinity sentinel
// lands one above it, so a very low finite level never reads as silence. For example, -3000000000
// becomes -2147483647.
LONG Clamped(LONGLONG Value) {
  if (Value > MAXLONG) {
    return MAXLONG;
  }
  return Value <= LONGLONG(kMinusInfinity) ? kMinusInfinity + 1 : LONG(Value);
}

}  // namespace

// negative shown, negative device, positive shown, low bits cleared from the maximum, tone ranges scaled
const Chip7J17VolumeScale kChip7J17LoopbackScale = {3, 2, 3, 0x000F, TRUE};
// For recording, negative device levels show at 3/8 of their value (device -8 dB shows as -3 dB).
// Positive levels show tripled. The maximum's whole low byte in 1/256 dB is cleared before
// scaling.
const Chip7J17VolumeScale kChip7J17RecordScale = {3, 8, 3, 0x00FF, FALSE};

CJQ7J17ScaledFeatureUnit::CJQ7J17ScaledFeatureUnit(PUNKNOWN Outer, ULONG UnitId, const Chip7J17VolumeScale& Scale)
    : CJQ7J17FeatureUnit(Outer, UnitId, k7J17Feature), m_Scale(Scale) {}

CJQ7J17MixFeatureUnit::CJQ7J17MixFeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CJQ7J17FeatureUnit(Outer, UnitId, k7J17Feature) {}

// Divisions truncate toward zero, as the chip's own tables were made.
LONG CJQ7J17ScaledFeatureUnit::Shown(LONG DeviceLevel) const {
  // The sentinel must not be scaled, or it would turn into a finite level.
  if (DeviceLevel == kMinusInfinity) {
    return DeviceLevel;
  }
  const LONGLONG level = DeviceLevel;
  // The product is formed in 64 bits so that tripling a large positive level cannot overflow
  // before Clamped. With the loopback scale, -65536 (-1 dB) shows as -98304 (-1.5 dB). With
  // record, a device level of -1 gives -3/8, which truncates to 0.
  return Clamped(level < 0 ? level * m_Scale.NegativeShown / m_Scale.NegativeDevice : level * m_Scale.PositiveShown);
}

LONG CJQ7J17ScaledFeatureUnit::Device(LONG ShownLevel) const {
  if (ShownLevel == kMinusInfinity) {
    return ShownLevel;
  }
  const LONGLONG level = ShownLevel;
  // This is the inverse of Shown, so a round trip can lose up to one step of truncation. For
  // example, shown 100 with positive scale 3 sends 33, which reads back as 99.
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
  // One-byte controls are treated as tone controls. Their ranges are scaled only when the scale
  // asks for it, and they are never masked.
  const BOOLEAN tone = Uac1FeatureControls::ValueLength(Control) == 1;
  if (tone && !m_Scale.ScalesToneRanges) {
    return status;
  }
  if (!tone) {
    // Shifting by 8 turns the 16.16 level into the device's 16-bit value in 1/256 dB. For example,
    // loopback maximum 0x0C0500 becomes 0x0C05, masks to 0x0C00, and returns as 0x0C0000, which
    // Shown then triples to 36 dB.
    const SHORT maximum = SHORT(USHORT(*Maximum >> 8) & ~m_Scale.MaximumLowBits);
    *Maximum = LONG(maximum) * 256;
  }
  *Maximum = Shown(*Maximum);
  *Minimum = Shown(*Minimum);
  *Resolution = kScaledResolution;
  return status;
}

NTSTATUS CJQ7J17LedRecordFeatureUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip) {
  PAGED_CODE();
  // InitFeatureUnit hands m_Chip to the LED switch, so a null chip is refused and the chip is
  // stored before the class Init runs.
  if (Chip == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_Chip = Chip;
  return CJQ7J17RecordFeatureUnit::Init(Descriptor, Hal);
}

NTSTATUS CJQ7J17LedRecordFeatureUnit::InitFeatureUnit() {
  PAGED_CODE();
  // The mute is software-only. If the descriptor has no mute control, this fails before the LED
  // switch is added.
  const NTSTATUS status = InitChipControls<CJQ7J17SoftMuteUnit, CUSBVolumeUnit>();
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const PDEVICE_OBJECT device = m_Hal->GetDeviceObject();
  // The switch takes the next unit id from the HAL's count and has no outer unknown. It is
  // attached under this unit only after the mute and volume units succeeded.
  return AttachChildUnit(
      this, m_Hal, new (NonPagedPoolNx, m_Variant.Tag) CJQ7J17LedSwitchUnit(nullptr, m_Hal->GetUnitCount(), m_Chip),
      [&](CJQ7J17LedSwitchUnit* unit) { return InitSwitchControl(unit, nullptr, device); });
}

namespace {

// In chip register 1, the LED switch owns bits 4–5. On writes 0x10 there, off writes 0x30.
constexpr ULONG kLedSwitchRegister = 1;
constexpr USHORT kLedSwitchMask = 0x30;
constexpr USHORT kLedSwitchOn = 0x10;
constexpr USHORT kLedSwitchOff = 0x30;

}  // namespace

NTSTATUS CJQ7J17LedSwitchUnit::GetOnOffValue(ULONG Channel, UCHAR* Value) {
  // The switch has only channel 0; any other channel is refused before the base reads anything.
  return Channel != 0 ? STATUS_INVALID_PARAMETER : CUSBOnOffUnit::GetOnOffValue(Channel, Value);
}

NTSTATUS CJQ7J17LedSwitchUnit::SetOnOffValue(ULONG Channel, UCHAR Value) {
  PAGED_CODE();
  // Without a chip, nothing can be written, so the set fails just as a bad channel does.
  if (m_Chip == nullptr || Channel != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status =
      m_Chip->WriteChipRegister(kLedSwitchRegister, Value != 0 ? kLedSwitchOn : kLedSwitchOff, kLedSwitchMask);
  if (NT_SUCCESS(status)) {
    // Storing only after a successful write keeps the saved value equal to what the chip holds.
    StoreChannel(Channel, Value);
  }
  return status;
}

NTSTATUS CJQ7J17LedLoopbackFeatureUnit::GetOnOffValue(ULONG Control, ULONG Channel, UCHAR* Value) {
  PAGED_CODE();
  // The master mute is the only channel handled here; other channels are refused rather than
  // passed on.
  if (Channel != 0) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = CJQ7J17LoopbackFeatureUnit::GetOnOffValue(Control, Channel, Value);
  if (NT_SUCCESS(status)) {
    // The read value replaces the remembered choice that SetMuteLedState later resends.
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
  // The forced bit is ORed in, so with m_ForcedMute 1 and Value 0 the device is muted while
  // m_LastMute still records 0. Clearing the forced bit later brings back the unmuted state.
  const NTSTATUS status = CJQ7J17LoopbackFeatureUnit::SetOnOffValue(Control, Channel, UCHAR(Value | m_ForcedMute));
  if (NT_SUCCESS(status)) {
    m_LastMute = Value;
  }
  return status;
}

NTSTATUS CJQ7J17LedLoopbackFeatureUnit::SetMuteLedState(UCHAR ForcedMute) {
  PAGED_CODE();
  m_ForcedMute = ForcedMute;
  // The remembered mute is resent on channel 0 so that a new forced bit takes effect at once
  // rather than at the next set from Windows.
  return SetOnOffValue(kUac1ControlMute, 0, m_LastMute);
}

NTSTATUS CJQ7J17ChannelSwapUnit::NonDelegatingQueryInterface(REFIID Iid, PVOID* Object) {
  if (Object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Object = nullptr;
  // Only IUnknown and the DSP interface are answered; every other IID fails with the object left
  // null.
  if (IsEqualGUID(Iid, IID_IUnknown) || IsEqualGUID(Iid, IID_DspUnitInterface)) {
    return AnswerInterface(static_cast<DspUnitInterface*>(this), Object);
  }
  return STATUS_INVALID_PARAMETER;
}

// Data is an array of per-channel float pointers, so the swap moves pointers only and never
// touches samples. Frames is therefore unused, and the work is the same at any buffer size.
NTSTATUS CJQ7J17ChannelSwapUnit::Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG) {
  if (Format == nullptr || Data == nullptr || EffectiveFormatTag(*Format) != WAVE_FORMAT_PCM ||
      Format->Format.nChannels != kSwapChannels) {
    // A missing buffer or any layout other than 8-channel PCM is passed on untouched, yet still
    // reports success so the stream keeps running.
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

// ---------------------------------------------------------------------------------------------
// Output terminal

namespace {

constexpr ULONG kSpeakerIndex = 1;
constexpr ULONG kHeadphoneIndex = 2;
constexpr ULONG kSpdifIndex = 3;
// The speaker record table has four entries. Six-channel devices report only the first three.
constexpr ULONG kEightChannelSpeakerJacks = 4;
constexpr ULONG kSixChannelSpeakerJacks = 3;

// type index, register 2, register 1 (mask 2), register 0 (mask 0x8000)
struct OutputPath {
  ULONG Index;
  USHORT Register2;
  USHORT Register1;
  USHORT Register0;
};
constexpr OutputPath kOutputPaths[] = {
    {kSpeakerIndex, 0xE000, 0x0002, 0x0000},
    {kHeadphoneIndex, 0xFFE0, 0x0002, 0x0000},
    {kSpdifIndex, 0xE7F8, 0x0000, 0x8000},
};

// ChannelMapping, Color, ConnectionType, GeoLocation; the rest 0
constexpr JackDescriptionRecord kSpeakerJacks[] = {
    {0x003, 0x00FF00, 1, 1, 0, 0, 0, 0, 0},
    {0x00C, 0xFF8000, 1, 1, 0, 0, 0, 0, 0},
    {0x030, 0x000000, 1, 1, 0, 0, 0, 0, 0},
    {0x600, 0x000000, 1, 1, 0, 0, 0, 0, 0},
};
constexpr JackDescriptionRecord kHeadphoneJacks[] = {{0x3, 0x00FF00, 1, 1, 0, 0, 0, 0, 0}};
constexpr JackDescriptionRecord kSpdifJacks[] = {{0x3, 0x000000, 5, 1, 0, 0, 0, 0, 0}};

}  // namespace

NTSTATUS CJQ7J17OutputTerminalUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip,
                                         BOOLEAN SupportSpdifOut, BOOLEAN SupportHPOut, BOOLEAN EightChannel) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr || Chip == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // At most three indexes fit, with the speaker always in entry 0. An entry's position, not its
  // index, is what GetJackCount and GetJackDescription receive.
  m_OwnCount = 0;
  m_OwnIndexes[m_OwnCount++] = kSpeakerIndex;
  if (SupportHPOut) {
    m_OwnIndexes[m_OwnCount++] = kHeadphoneIndex;
  }
  if (SupportSpdifOut) {
    m_OwnIndexes[m_OwnCount++] = kSpdifIndex;
  }
  m_Chip = Chip;
  m_EightChannel = EightChannel;
  const NTSTATUS status = CUSB10OutputTerminalUnit::Init(Descriptor, Hal);
  if (NT_SUCCESS(status)) {
    // The chip is programmed only after the class Init succeeded, for whatever m_CurrentIndex then
    // holds. An index without a row in kOutputPaths writes nothing.
    ProgramChip();
  }
  return status;
}

// The chip's refusals leave the type chosen; the stream opens on it whatever the chip did.
void CJQ7J17OutputTerminalUnit::ProgramChip() const {
  PAGED_CODE();
  for (const OutputPath& path : kOutputPaths) {
    if (path.Index != m_CurrentIndex) {
      continue;
    }
    m_Chip->WriteChipRegister(2, path.Register2, 0xFFFF);
    m_Chip->WriteChipRegister(1, path.Register1, 0x0002);
    m_Chip->WriteChipRegister(0, path.Register0, 0x8000);
  }
}

NTSTATUS CJQ7J17OutputTerminalUnit::SetTerminalTypeValue(ULONG Index) {
  PAGED_CODE();
  ULONG entry = 0;
  // A linear search over the owned indexes. An index the switches excluded, such as S/PDIF when it
  // is unsupported, fails without changing the current type or the chip.
  for (entry = 0; entry < m_OwnCount && m_OwnIndexes[entry] != Index; ++entry) {}
  if (entry == m_OwnCount) {
    return STATUS_UNSUCCESSFUL;
  }
  // The current index is set before ProgramChip, which reads it, and it is stored only after the
  // chip was written.
  m_CurrentIndex = Index;
  ProgramChip();
  StoreCurrentIndex();
  return STATUS_SUCCESS;
}

ULONG CJQ7J17OutputTerminalUnit::JacksOf(ULONG Index, const JackDescriptionRecord** Records) const {
  switch (Index) {
    case kSpeakerIndex:
      *Records = kSpeakerJacks;
      // Both counts point at the same table, so six-channel speakers simply stop before the fourth
      // record.
      return m_EightChannel ? kEightChannelSpeakerJacks : kSixChannelSpeakerJacks;
    case kHeadphoneIndex:
      *Records = kHeadphoneJacks;
      return 1;
    case kSpdifIndex:
      *Records = kSpdifJacks;
      return 1;
    default:
      *Records = nullptr;
      return 0;
  }
}

NTSTATUS CJQ7J17OutputTerminalUnit::GetJackCount(ULONG* Count, ULONG Entry) {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  const JackDescriptionRecord* records = nullptr;
  *Count = Entry < m_OwnCount ? JacksOf(m_OwnIndexes[Entry], &records) : 0;
  return STATUS_SUCCESS;
}

NTSTATUS CJQ7J17OutputTerminalUnit::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry) {
  PAGED_CODE();
  if (Records == nullptr || Size == 0 || Entry >= m_OwnCount) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG index = m_OwnIndexes[Entry];
  const JackDescriptionRecord* jacks = nullptr;
  const ULONG count = JacksOf(index, &jacks);
  // Size is in bytes and compared in 64 bits. Four speaker records need four times the record
  // size, and anything less is refused before any copy.
  if (ULONGLONG(Size) < ULONGLONG(count) * sizeof(JackDescriptionRecord)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const BOOLEAN connected =
      index == m_CurrentIndex || Uac1ReadSettingsDword(m_Hal->GetDeviceObject(), kUac1SetJackConnect) != 0;
  for (ULONG j = 0; j < count; ++j) {
    Records[j] = jacks[j];
    // The fixed record is copied whole, then only its connection flag is overwritten.
    Records[j].IsConnected = connected ? 1 : 0;
  }
  return STATUS_SUCCESS;
}

NTSTATUS CJQ7J17OutputTerminalUnit::CheckUpdateUnit(ULONG, ULONG, ULONG* ChangedId) {
  PAGED_CODE();
  BOOLEAN updated = FALSE;
  ULONG count = 0;
  GetSourceUnitCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* child = nullptr;
    // Sources that fail to resolve, are null, or are not output terminals are skipped.
    if (!NT_SUCCESS(GetSourceUnit(i, &child)) || child == nullptr || child->GetUnitType() != kUnitOutputTerminal) {
      continue;
    }
    // When several sources qualify, ChangedId ends up holding the last one's id.
    if (ChangedId != nullptr) {
      *ChangedId = child->GetUnitId();
    }
    child->Update();
    updated = TRUE;
  }
  // Failure means only that no output-terminal source was found to update.
  return updated ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------------------------
// Selector

namespace {

// source id, the chip's value for it
struct SelectorValue {
  UCHAR Source;
  UCHAR Value;
};
// This maps source unit ids to the chip's selector values. A source absent from the table maps to
// 0.
constexpr SelectorValue kSelectorValues[] = {{2, 4}, {8, 1}, {15, 2}, {16, 3}};

UCHAR SelectorValueOf(UCHAR Source) {
  for (const SelectorValue& row : kSelectorValues) {
    if (row.Source == Source) {
      return row.Value;
    }
  }
  return 0;
}

}  // namespace

NTSTATUS CJQ7J17SelectorUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  const NTSTATUS status = CUSB10SelectorUnit::Init(Descriptor, Hal);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  const UsbDescriptorView view = DescriptorView();
  // bNrInPins is one byte, so m_Values, with 255 slots, holds every pin. The source ids follow at
  // descriptor offset 5, one byte each.
  m_Inputs = UacSelectorUnitDescriptor(view).bNrInPins;
  for (ULONG i = 0; i < m_Inputs; ++i) {
    m_Values[i] = SelectorValueOf(view.U8(5 + i));
  }
  // Input 1 is selected so that the device starts in a known state.
  SetSelectorValue(1);
  return status;
}

NTSTATUS CJQ7J17SelectorUnit::InputFromDevice(UCHAR Value, ULONG* Input) {
  PAGED_CODE();
  // Inputs are numbered from 1, so slot i answers as input i + 1.
  for (ULONG i = 0; i < m_Inputs; ++i) {
    if (m_Values[i] == Value) {
      *Input = i + 1;
      return STATUS_SUCCESS;
    }
  }
  *Input = 1;
  return SetSelectorValue(1);
}

// ---------------------------------------------------------------------------------------------
// Output feature unit

namespace {

constexpr ULONG kVolumeSteps = 39;
constexpr LONG kDeviceSilence = -32768;
constexpr LONG kTableResolution = 16384;  // 0.25 dB
constexpr ULONG kLedRegister = 1;
constexpr USHORT kLedMask = 0x30;
constexpr USHORT kLedDriven = 0x10;
constexpr USHORT kLedLit = 0x20;

// What Windows is shown for each device step, 1/256 dB.
constexpr SHORT kShownSteps[kVolumeSteps] = {
    0,     -62,   -128,  -192,  -263,  -331,  -402,  -477,  -556,  -638,  -717,  -804,  -894,
    -989,  -1088, -1188, -1298, -1411, -1529, -1657, -1785, -1920, -2082, -2240, -2420, -2612,
    -2816, -3072, -3303, -3584, -3917, -4301, -4788, -5402, -6221, -7578, -8500, -8832, -32768,
};

// The device's level of step k, 1/256 dB: a dB a step down to -36 dB, then its floor.
LONG DeviceStep(ULONG Step) { return Step <= 36 ? -256 * LONG(Step) : -9728; }

// The shown row of a device level, Offset rows further down than the first step below it.
LONG ShownOf(LONG DeviceLevel, ULONG Offset) {
  // The first step strictly below the level picks the row above it, so a level between steps shows
  // as the higher one. For example, -300 first exceeds step 2 (-512) and so shows row 1, -62.
  for (ULONG k = 1; k < kVolumeSteps; ++k) {
    if (DeviceLevel > DeviceStep(k)) {
      return kShownSteps[k - 1 + Offset];
    }
  }
  // Only levels at or below the floor get here, and they are returned unmapped.
  return DeviceLevel;
}

LONG DeviceOf(LONG ShownLevel) {
  for (ULONG k = 0; k < kVolumeSteps; ++k) {
    // Levels are matched from the top row down. Shown -100 is above row 2 (-128), so it sets step
    // 1, -256. Levels above row 0 set step 0.
    if (ShownLevel == kShownSteps[k]) {
      return DeviceStep(k);
    }
    if (ShownLevel > kShownSteps[k]) {
      return k == 0 ? DeviceStep(0) : DeviceStep(k - 1);
    }
  }
  // Levels below the last row, -32768, pass through unchanged.
  return ShownLevel;
}

BOOLEAN IsTableLevel(ULONG Control) { return Uac1FeatureControls::ValueLength(Control) == 2; }

}  // namespace

CJQ7J17OutputFeatureUnit::CJQ7J17OutputFeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CJQ7J17FeatureUnit(Outer, UnitId, k7J17OutputFeature) {}

NTSTATUS CJQ7J17OutputFeatureUnit::Init(const UCHAR* Descriptor, CAudioHal* Hal, ChipRegisterInterface* Chip) {
  PAGED_CODE();
  if (Hal == nullptr || Chip == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_Chip = Chip;
  const PDEVICE_OBJECT device = Hal->GetDeviceObject();
  // Each setting is read as one byte, and a failed read counts as 0, so the LED stays undriven by
  // default.
  if (!NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, &m_NeedMuteLed, 1, u"NeedMuteLED"))) {
    m_NeedMuteLed = 0;
  }
  if (!NT_SUCCESS(AccessSettingsValue(device, kSettingsRead, &m_ReverseMuteLed, 1, u"ReverseMuteLED"))) {
    m_ReverseMuteLed = 0;
  }
  return CUSB10FeatureUnit::Init(Descriptor, Hal);
}

// The LED follows the mute the device took; its own refusal does not undo the mute.
NTSTATUS CJQ7J17OutputFeatureUnit::SetOnOffValue(ULONG Control, ULONG Channel, UCHAR Value) {
  PAGED_CODE();
  const NTSTATUS status = CUSB10FeatureUnit::SetOnOffValue(Control, Channel, Value);
  if (NT_SUCCESS(status) && m_NeedMuteLed != 0) {
    // With ReverseMuteLED equal to 1, the LED is lit while unmuted. Any other value lights it
    // while muted. The write happens whatever Control is.
    const BOOLEAN lit = m_ReverseMuteLed == 1 ? Value == 0 : Value != 0;
    // Within bits 4–5 of register 1, lit writes 0x30 and unlit writes 0x10.
    m_Chip->WriteChipRegister(kLedRegister, USHORT(kLedDriven | (lit ? kLedLit : 0)), kLedMask);
  }
  return status;
}

NTSTATUS CJQ7J17OutputFeatureUnit::GetVolumeValue(ULONG Control, ULONG Channel, LONG* Value) {
  PAGED_CODE();
  const NTSTATUS status = CUSB10FeatureUnit::GetVolumeValue(Control, Channel, Value);
  if (NT_SUCCESS(status) && IsTableLevel(Control)) {
    // The device's silence value reads back as minus infinity. Every other level goes through the
    // table and returns scaled by 256 to 16.16.
    const LONG device = *Value >> 8;
    *Value = device == kDeviceSilence ? kMinusInfinity : ShownOf(device, 0) * 256;
  }
  return status;
}

NTSTATUS CJQ7J17OutputFeatureUnit::SetVolumeValue(ULONG Control, ULONG Channel, LONG Value) {
  PAGED_CODE();
  if (!IsTableLevel(Control) || Value == kMinusInfinity) {
    return CUSB10FeatureUnit::SetVolumeValue(Control, Channel, Value);
  }
  // For example, shown -15872 (-62 × 256) becomes -62, then step 1 (-256), and is sent as -65536.
  return CUSB10FeatureUnit::SetVolumeValue(Control, Channel, DeviceOf(Value >> 8) * 256);
}

NTSTATUS CJQ7J17OutputFeatureUnit::GetVolumeRange(ULONG Control, LONG* Maximum, LONG* Minimum, LONG* Resolution) {
  PAGED_CODE();
  const NTSTATUS status = CUSB10FeatureUnit::GetVolumeRange(Control, Maximum, Minimum, Resolution);
  if (NT_SUCCESS(status) && IsTableLevel(Control)) {
    *Maximum = ShownOf(*Maximum >> 8, 0) * 256;
    *Minimum = ShownOf(*Minimum >> 8, 1) * 256;
    *Resolution = kTableResolution;
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// S/PDIF gain

namespace {

constexpr ULONG kSpdifTypeIndex = 3;
// A gain is 10 raised to the level over this constant. For example, -6 dB, or -393216, gives about
// 0.501.
constexpr double kLevelPerDecade = 20.0 * 65536.0;  // 16.16 dB for a factor of ten

}  // namespace

NTSTATUS CJQ7J17SpdifGainUnit::InitControl(FeatureVolumeInterface* Owner, ULONG Control, PDEVICE_OBJECT DeviceObject) {
  PAGED_CODE();
  const NTSTATUS status = CUSBVolumeUnit::InitControl(Owner, Control, DeviceObject);
  if (NT_SUCCESS(status)) {
    // Gains are computed only once the control initialized and holds its cached levels.
    ComputeShownGains();
  }
  return status;
}

// Only eight gains are kept, however many channels the unit shows.
void CJQ7J17SpdifGainUnit::ComputeGain(ULONG Channel) {
  LONG level = 0;
  // Channels past the eighth, and levels that fail to read, leave the stored gain unchanged, which
  // starts at 1.
  if (Channel < kGainChannels && NT_SUCCESS(CVolumeBaseUnit::GetVolumeValue(Channel, &level))) {
    m_Gains[Channel] = float(std::pow(10.0, double(level) / kLevelPerDecade));
  }
}

void CJQ7J17SpdifGainUnit::ComputeShownGains() {
  ULONG shown = 0;
  GetNumOfSupportVolumeChannel(&shown);
  for (ULONG channel = 0; channel < shown; ++channel) {
    ComputeGain(channel);
  }
}

NTSTATUS CJQ7J17SpdifGainUnit::SetVolumeValue(ULONG Channel, LONG Value) {
  PAGED_CODE();
  const NTSTATUS status = CUSBVolumeUnit::SetVolumeValue(Channel, Value);
  if (NT_SUCCESS(status)) {
    ComputeGain(Channel);
  }
  return status;
}

NTSTATUS CJQ7J17SpdifGainUnit::NotifyTypeChange(ULONG TerminalTypeIndex, PCALLBACK_OBJECT CallbackObject) {
  PAGED_CODE();
  CUSBVolumeUnit::NotifyTypeChange(TerminalTypeIndex, CallbackObject);
  // The base result is ignored. Gains are recomputed and success is reported whatever the base
  // returned.
  ComputeShownGains();
  return STATUS_SUCCESS;
}

NTSTATUS CJQ7J17SpdifGainUnit::Update() {
  PAGED_CODE();
  const NTSTATUS status = CUSBVolumeUnit::Update();
  if (NT_SUCCESS(status)) {
    ComputeShownGains();
  }
  return status;
}

// Gains apply only while the terminal type is S/PDIF and the format is PCM. Otherwise the samples
// pass unchanged with success.
NTSTATUS CJQ7J17SpdifGainUnit::Process(const WAVEFORMATEXTENSIBLE* Format, void* Data, ULONG Frames) {
  if (m_TerminalTypeIndex != kSpdifTypeIndex || Format == nullptr || Data == nullptr ||
      EffectiveFormatTag(*Format) != WAVE_FORMAT_PCM) {
    return STATUS_SUCCESS;
  }
  auto** channels = static_cast<float**>(Data);
  const ULONG count = Format->Format.nChannels < kGainChannels ? Format->Format.nChannels : kGainChannels;
  for (ULONG c = 0; c < count; ++c) {
    // The first eight or fewer channels are multiplied in place, each over Frames samples, by its
    // cached linear gain.
    ippsMulC_32f_I(m_Gains[c], channels[c], int(Frames));
  }
  return STATUS_SUCCESS;
}
