// 2R58 family parsers; paged, PASSIVE_LEVEL.
#include "chips/2r58/Hal2R58.h"

#include "common/PoolTag.h"
#include "stream/UsbStream.h"
#include "effects/USB20ChannelConversion.h"
#include "chips/2r58/USB2R58V1Units.h"
#include "common/HalTrace.h"

namespace {

constexpr UCHAR kSevenOneChannels = 8;
constexpr ULONG kSevenOneMask = 0x63F;  // FL FR FC LFE BL BR SL SR
constexpr UCHAR kStereoChannels = 2;
// Front left and front right, the low two bits of kSevenOneMask.
constexpr ULONG kStereoMask = 0x3;
constexpr UCHAR kFewestMaskOnlyChannels = 4;  // below it capture gets a second, mask-less set
// The render link id that gets 7.1 on variants that do not make every render path 7.1.
constexpr ULONG kFirstUnitId = 0;
// The stream type that CompleteStream20 treats as render.
constexpr ULONG kRenderDirection = 0;

// Terminal-type indexes given to chip output terminals. The headphone index comes from the variant
// row instead.
constexpr ULONG kSpeakerIndex = 1;
constexpr ULONG kCommunicationSpeakerIndex = 19;
constexpr USHORT kUsbTerminalCommunicationSpeaker = 0x0306;

using K = UsbHalKind;
const Chip2R58Variant kVariants[] = {
    {K::Hal2R58V1, TRUE, 1, FALSE, FALSE},
    {K::HalKZL2R58V1WQK, TRUE, 1, FALSE, FALSE},
    {K::HalQTV2R58V1J48QUORA, TRUE, 1, FALSE, FALSE},
    {K::HalQTV2R58V1J48E, TRUE, 2, FALSE, FALSE},
    {K::Hal2R58V2, FALSE, 1, TRUE, TRUE},
};

// An unlisted kind falls back to row 0.
const Chip2R58Variant& VariantOf(UsbHalKind Kind) {
  for (const Chip2R58Variant& variant : kVariants) {
    if (variant.Kind == Kind) {
      return variant;
    }
  }
  return kVariants[0];  // only the family's rows name this class
}

// Mono gets 0x4, the front-centre bit of the 7.1 mask, and stereo gets FL and FR. Every other
// count gets no mask.
ULONG CaptureMask(UCHAR Channels) { return Channels == 1 ? 0x4 : Channels == kStereoChannels ? kStereoMask : 0; }

}  // namespace

CHal2R58::CHal2R58(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal20(Row, OuterUnknown, VendorId, ProductId, Mode), m_Variant(VariantOf(Row.Kind)) {}

NTSTATUS CHal2R58::UsbParseAudioStream20Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  HalTraceInfo("%s::UsbParseAudioStream20Interface", ClassName());
  // Only traces the class name; parsing is the class parser's.
  return CHalUAC20::UsbParseAudioStream20Interface(Configuration, Interface, Length);
}

NTSTATUS CHal2R58::CreateUac2OutputTerminal(const UCHAR* Descriptor) {
  PAGED_CODE();
  // Variants without chip units use the class terminal and feature unit unchanged.
  if (!m_Variant.ChipUnits) {
    return CHalUAC20::CreateUac2OutputTerminal(Descriptor);
  }
  const USHORT type = UacTerminalDescriptor(UsbDescriptorView{Descriptor, Descriptor[0]}).wTerminalType;
  ULONG index = 0;
  // Speaker maps to 1, headphones to the variant's index, and communication speaker to 19. Any
  // other type gets the class terminal.
  switch (type) {
    case kUsbTerminalSpeaker:
      index = kSpeakerIndex;
      break;
    case kUsbTerminalHeadphones:
      index = m_Variant.HeadphoneIndex;
      break;
    case kUsbTerminalCommunicationSpeaker:
      index = kCommunicationSpeakerIndex;
      break;
    default:
      return CHalUAC20::CreateUac2OutputTerminal(Descriptor);
  }
  // The index chosen above is passed to the chip terminal's Init, and the unit's id is the current
  // unit count.
  return AddControlUnit(new (NonPagedPoolNx, kTagUac2) CUSB2R58V1OutputTerminal(nullptr, m_UsbUnits->GetCount()),
                        [&](CUSB2R58V1OutputTerminal* unit) { return unit->Init(Descriptor, this, index); });
}

NTSTATUS CHal2R58::CreateUac2FeatureUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  if (!m_Variant.ChipUnits) {
    return CHalUAC20::CreateUac2FeatureUnit(Descriptor);
  }
  return AddControlUnit(new (NonPagedPoolNx, kTagUac2) CUSB2R58V1FeatureUnit(nullptr, m_UsbUnits->GetCount()),
                        [&](CUSB2R58V1FeatureUnit* unit) { return unit->Init(Descriptor, this); });
}

// The chip plays 7.1 from the client on the render path whose terminal node is the HAL's first
// unit (on 2R58V2 on every one); capture keeps the declared channels with the chip's masks.
ULONG CHal2R58::StreamChannelLayouts(BOOLEAN Render, ULONG LinkId, const Uac2StreamChannels& Declared,
                                     Uac2StreamChannels* Layouts) {
  // Render always offers exactly one layout, 8 channels or 2, whatever was declared.
  if (Render) {
    const BOOLEAN sevenOne = m_Variant.SevenOneEveryRender || LinkId == kFirstUnitId;
    Layouts[0] = sevenOne ? Uac2StreamChannels{kSevenOneChannels, kSevenOneMask}
                          : Uac2StreamChannels{kStereoChannels, kStereoMask};
    return 1;
  }
  // Layouts must hold two entries. Two capture channels give {2, 0x3} then {2, 0} and return 2,
  // while six give only {6, 0} and return 1.
  Layouts[0] = {Declared.Channels, CaptureMask(Declared.Channels)};
  if (Declared.Channels >= kFewestMaskOnlyChannels) {
    return 1;
  }
  Layouts[1] = {Declared.Channels, 0};
  return 2;
}

NTSTATUS CHal2R58::CompleteStream20(CUSBStream* Stream) {
  PAGED_CODE();
  // Streams other than render, and variants without channel conversion, complete with success and
  // nothing attached.
  if (!m_Variant.ChannelConversion || Stream->GetType() != kRenderDirection) {
    return STATUS_SUCCESS;
  }
  const NTSTATUS status = AttachChannelConversion(static_cast<AudioHalInterface*>(this), Stream);
  if (!NT_SUCCESS(status)) {
    // The failure is traced under the stream-parse name and returned to the caller.
    HalTraceError("%s::UsbParseAudioStream20Interface channel conversion: 0x%08X", ClassName(), status);
  }
  return status;
}
