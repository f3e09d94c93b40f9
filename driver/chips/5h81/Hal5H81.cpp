// 5H81 parsers; paged, PASSIVE_LEVEL.
#include "chips/5h81/Hal5H81.h"

#include "common/PoolTag.h"
#include "stream/UsbStream.h"
#include "chips/5h81/USB5H81Units.h"
#include "uac1/Uac1FormatList.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"

namespace {

// The headphones' render channel count; speakers use kChipSevenOneChannels instead.
constexpr ULONG kStereoChannels = 2;

// The same record serves both render sides; the channel count comes from the output terminal, not
// from it.
const Uac1ParserClasses k5H81ParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};

}  // namespace

CHal5H81::CHal5H81(const ChipHalRow& Row, PUNKNOWN OuterUnknown, USHORT VendorId, USHORT ProductId, UCHAR Mode)
    : CChipHal10(Row, OuterUnknown, VendorId, ProductId, Mode) {
  // Its records stay: the render formats take the render channel count here instead.
  SetRenderSide(&k5H81ParserClasses, &k5H81ParserClasses, kTagChip5H81);
}

NTSTATUS CHal5H81::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHal5H81::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      // Only microphone inputs get the chip terminal; every other input terminal falls through to
      // the family parser.
      if (UacTerminalType(Descriptor) == kUsbTerminalMicrophone) {
        return AddControlUnit(new (NonPagedPoolNx, kTagChip5H81) CUSB5H81InputTerminal(nullptr, m_UsbUnits->GetCount()),
                              [&](CUSB5H81InputTerminal* unit) { return unit->Init(Descriptor, this); });
      }
      break;
    case kUac1OutputTerminal:
      // Headphones give a stereo render side without the effect unit, and speakers a 7.1 side with
      // it. Streaming terminals go to the family parser, and any other output type fails the whole
      // walk.
      switch (UacTerminalType(Descriptor)) {
        case kUsbTerminalHeadphones:
          return CreateOutputTerminal(Descriptor, kTerminalHeadphone, FALSE, kStereoChannels);
        case kUsbTerminalSpeaker:
          return CreateOutputTerminal(Descriptor, kTerminalSpeaker, TRUE, kChipSevenOneChannels);
        case kUsbTerminalStreaming:
          break;
        default:
          HalTraceError("CHal5H81::UsbParseAudioControl10Interface output terminal type 0x%04X",
                        UacTerminalType(Descriptor));
          return STATUS_UNSUCCESSFUL;
      }
      break;
    default:
      break;
  }
  return CChipHal10::CreateControlUnit(Descriptor);
}

// The render side follows the terminal even when the terminal then fails; the last one decides.
NTSTATUS CHal5H81::CreateOutputTerminal(const UCHAR* Descriptor, ULONG Index, BOOLEAN EffectUnit,
                                        ULONG RenderChannels) {
  PAGED_CODE();
  const NTSTATUS status =
      AddControlUnit(new (NonPagedPoolNx, kTagChip5H81) CUSB5H81OutputTerminal(nullptr, m_UsbUnits->GetCount()),
                     [&](CUSB5H81OutputTerminal* unit) { return unit->Init(Descriptor, this, Index, EffectUnit); });
  // Set whatever AddControlUnit returned. A device describing a speaker and then headphones ends
  // with 2 render channels.
  SetRenderChannelCount(RenderChannels);
  return status;
}

NTSTATUS CHal5H81::InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                            UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) {
  PAGED_CODE();
  // Capture streams, and calls missing a stream or template, take the family's path unchanged.
  if (Stream == nullptr || Template == nullptr || Stream->GetType() != kEngineDirectionRender) {
    return CChipHal10::InsertWaveFormatToStream(Stream, FormatType, FormatTag, AlternateSetting, Template);
  }
  const ULONG channels = GetRenderChannelCount();
  // The template is copied so the caller's stays as it is. Block align is whole bytes per sample
  // times channels: for 24-bit 7.1, 3 × 8 = 24.
  WAVEFORMATEXTENSIBLE format = *Template;
  format.Format.nBlockAlign = USHORT(format.Format.wBitsPerSample / 8 * channels);
  format.Format.nChannels = USHORT(channels);
  // The mask follows the new channel count, not the template's.
  format.dwChannelMask = Uac1ChannelMask(kEngineDirectionRender, channels);
  return CChipHal10::InsertWaveFormatToStream(Stream, FormatType, FormatTag, AlternateSetting, &format);
}
