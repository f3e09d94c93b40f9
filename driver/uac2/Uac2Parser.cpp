// The UAC2 descriptor parsers of CHalUAC20: Audio Control descriptors into descriptor units,
// Audio Streaming interfaces into USB streams whose formats take their rates from the clock
// source of the linked terminal, and the interrupt-driven refresh. Paged, PASSIVE_LEVEL (the
// probe and the status thread).
#include "uac2/HalUAC20.h"

#include "common/PoolHelpers.h"
#include "uac2/USB20FeatureUnit.h"
#include "uac2/USB20TerminalUnits.h"
#include "uac2/USB20Units.h"
#include "descriptors/StreamSetting.h"
#include "descriptors/Uac1Descriptors.h"
#include "uac2/USBStream20.h"
#include "common/HalTrace.h"
#include "uac2/Uac2Requests.h"

namespace {

// These are compared with Stream->GetType(): 0 is a render stream and 1 a capture stream.
constexpr ULONG kRenderDirection = 0;
constexpr ULONG kCaptureDirection = 1;
constexpr GUID kSubtypeIec61937Wma = DEFINE_WAVEFORMATEX_GUID(0x0164);
// This is the same GUID that CUSBStream20Render::AbortPipe checks, so a render client that picks a
// format published with it gets the vendor request on abort.
constexpr GUID kSubtypeDevice = DEFINE_WAVEFORMATEX_GUID(0x0D8C);

BOOLEAN IsAudio20Interface(const UCHAR* interface, ULONG length, UCHAR subclass) {
  // The interface descriptor must be at least 9 bytes by both its bLength and the buffer, and
  // bLength may not run past the buffer. The view then spans bLength bytes only.
  if (interface == nullptr || length < 9 || interface[0] < 9 || interface[0] > length) {
    return FALSE;
  }
  return UsbIsAudioInterface(UsbDescriptorView{interface, interface[0]}, subclass, kAudioProtocolUac2);
}

template <typename Interface>
Interface* QueryUnit(IUnknown* unit, REFIID iid) {
  PVOID out = nullptr;
  // On success the caller owns the reference QueryInterface added and must Release it; any failure
  // gives null.
  return NT_SUCCESS(unit->QueryInterface(iid, &out)) ? static_cast<Interface*>(out) : nullptr;
}

}  // namespace

// What one alternate setting of a streaming interface declares: its AS general and format type
// fields; its record (endpoints, the format and the rates published) goes to the stream.
struct StreamLayout20 {
  // Points into the parse's StreamSettingList. The record's format fields are filled once, from
  // the setting's first streamed format type descriptor.
  StreamSettingRecord* Setting = nullptr;
  UCHAR AlternateSetting = 0;
  BOOLEAN HasGeneral = FALSE;
  UCHAR FormatType = 0;
  // bmFormats is the 4-byte bitmap of the AS general; it picks the sample kind and the IEC 61937
  // subtypes.
  ULONG Formats = 0;
  UCHAR Channels = 0;
  ULONG ChannelConfig = 0;
  BOOLEAN HasFormat = FALSE;
  // These are the bytes per sample in a packet and the valid bits within them; wBitsPerSample is
  // the first times 8.
  UCHAR SubslotSize = 0;
  UCHAR BitResolution = 0;
};

// ---------------------------------------------------------------------------------------------
// Audio Control interface

template <typename Unit, typename... Extra>
NTSTATUS CHalUAC20::CreateDescriptorUnit(const UCHAR* Descriptor, Extra... More) {
  PAGED_CODE();
  // Each unit gets the count of units inserted so far, which is the next index in insertion order.
  // A failed allocation returns null.
  auto* unit = new (NonPagedPoolNx, kTagUac2) Unit(nullptr, m_UsbUnits->GetCount(), More...);
  if (unit == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The creator's reference spans Init and insertion and is dropped at the end. After that, the
  // unit lives on only through what the HAL's list holds.
  unit->AddRef();
  const NTSTATUS status = unit->Init(Descriptor, this);
  // A unit that failed its init still holds what it created; the HAL keeps it for teardown.
  const NTSTATUS inserted = InsertUsbUnit(unit);
  unit->Release();
  // An Init failure wins over the insertion's status, though the unit is inserted either way.
  return NT_SUCCESS(status) ? inserted : status;
}

NTSTATUS CHalUAC20::CreateUac2InputTerminal(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20InputTerminalUnit>(Descriptor);
}
NTSTATUS CHalUAC20::CreateUac2OutputTerminal(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20OutputTerminalUnit>(Descriptor);
}
NTSTATUS CHalUAC20::CreateUac2MixerUnit(const UCHAR* Descriptor) {
  // The subtype tells CUSB20MixerUnit which descriptor layout to read.
  return CreateDescriptorUnit<CUSB20MixerUnit>(Descriptor, kUac2MixerUnit);
}
NTSTATUS CHalUAC20::CreateUac2SelectorUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20SelectorUnit>(Descriptor);
}
NTSTATUS CHalUAC20::CreateUac2FeatureUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20FeatureUnit>(Descriptor);
}
NTSTATUS CHalUAC20::CreateUac2ClockSourceUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20ClockSourceUnit>(Descriptor);
}
NTSTATUS CHalUAC20::CreateUac2ExtensionUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20MixerUnit>(Descriptor, kUac2ExtensionUnit);
}
NTSTATUS CHalUAC20::CreateUac2ProcessingUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20MixerUnit>(Descriptor, kUac2ProcessingUnit);
}
NTSTATUS CHalUAC20::CreateClockEntityUnit(const UCHAR* Descriptor) {
  return CreateDescriptorUnit<CUSB20ClockEntityUnit>(Descriptor);
}

NTSTATUS CHalUAC20::ParseControlDescriptor(const UsbDescriptorView& View) {
  PAGED_CODE();
  // Every subtype not listed fails, and the walk callback returns that failure.
  switch (View.Subtype()) {
    case kUac2Header:
      return STATUS_SUCCESS;
    case kUac2InputTerminal:
      return CreateUac2InputTerminal(View.Bytes);
    case kUac2OutputTerminal:
      return CreateUac2OutputTerminal(View.Bytes);
    case kUac2MixerUnit:
      return CreateUac2MixerUnit(View.Bytes);
    case kUac2SelectorUnit:
      return CreateUac2SelectorUnit(View.Bytes);
    case kUac2FeatureUnit:
      return CreateUac2FeatureUnit(View.Bytes);
    case kUac2ExtensionUnit:
      return CreateUac2ExtensionUnit(View.Bytes);
    case kUac2ProcessingUnit:
      return CreateUac2ProcessingUnit(View.Bytes);
    // One-input units the audio passes through, as processing units are.
    case kUac2EffectUnit:
    case kUac2SampleRateConverter:
      return CreateDescriptorUnit<CUSB20MixerUnit>(View.Bytes, View.Subtype());
    case kUac2ClockSource:
      return CreateUac2ClockSourceUnit(View.Bytes);
    // Devices with several clock sources choose one through these; the streams follow them.
    case kUac2ClockSelector:
    case kUac2ClockMultiplier:
      return CreateClockEntityUnit(View.Bytes);
    default:
      return STATUS_UNSUCCESSFUL;  // unknown
  }
}

NTSTATUS CHalUAC20::UsbParseAudioControl20Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  // m_UsbUnits must exist before any unit is created, because CreateDescriptorUnit reads its
  // count.
  if (!IsAudio20Interface(Interface, Length, kAudioSubclassControl) || m_UsbUnits == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The whole unit graph is judged before any descriptor creates a unit, so a refused graph leaves
  // no units from this interface.
  NTSTATUS status = RefuseMalformedUnitGraph(Interface, Length);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = UsbWalkClassInterfaceDescriptors(
      Interface, Length,
      [&](const UsbDescriptorView& view, ULONG offset) {
        // Each descriptor is validated before ParseControlDescriptor sees it. Failures of either
        // step are traced and returned to the walk.
        NTSTATUS parsed = Uac2ValidateControlDescriptor(view);
        if (NT_SUCCESS(parsed)) {
          parsed = ParseControlDescriptor(view);
        }
        if (!NT_SUCCESS(parsed)) {
          HalTraceError("CHalUAC20::UsbParseAudioControl20Interface subtype %u at %u: 0x%08X",
                        view.Length >= 3 ? view.Subtype() : 0, offset, parsed);
        }
        return parsed;
      },
      [](ULONG offset) {
        HalTraceError("CHalUAC20::UsbParseAudioControl20Interface bad descriptor length at %u", offset);
      });
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Sources are wired only after every descriptor has made its unit, so a source id named before
  // its own descriptor still resolves.
  return WireUnitSources();
}

NTSTATUS CHalUAC20::ValidateControlDescriptor(const UsbDescriptorView& View) const {
  return Uac2ValidateControlDescriptor(View);
}

namespace {

// The clock entities share the id space of the units and terminals; a terminal's or rate
// converter's clock links and a clock selector's or multiplier's sources name clock entities.
// Columns as kUac1GraphRows', then where the clock links are and how many.
const UnitGraphLayout kUac2GraphRows[] = {
    {kUac2InputTerminal, kUnitGraphAudioEntity, 0, 0, 0, 7, 1},
    {kUac2OutputTerminal, kUnitGraphOutputTerminal, 7, 0, 1, 8, 1},
    {kUac2MixerUnit, kUnitGraphAudioEntity, 5, 4, 1},
    {kUac2SelectorUnit, kUnitGraphAudioEntity, 5, 4, 1},
    {kUac2FeatureUnit, kUnitGraphAudioEntity, 4, 0, 1},
    {kUac2ProcessingUnit, kUnitGraphAudioEntity, 7, 6, 1},
    {kUac2ExtensionUnit, kUnitGraphAudioEntity, 7, 6, 1},
    {kUac2EffectUnit, kUnitGraphAudioEntity, 6, 0, 1},
    {kUac2SampleRateConverter, kUnitGraphAudioEntity, 4, 0, 1, 5, 2},
    {kUac2ClockSource, kUnitGraphClockEntity, 0, 0, 0},
    {kUac2ClockSelector, kUnitGraphClockEntity, 5, 4, 1},
    {kUac2ClockMultiplier, kUnitGraphClockEntity, 4, 0, 1},
};
// ARRAYSIZE keeps the count in step with the rows. GraphLayouts hands this table out for the HAL's
// unit graph.
const UnitGraphLayouts kUac2GraphLayouts = {kUac2GraphRows, ARRAYSIZE(kUac2GraphRows)};

}  // namespace

const UnitGraphLayouts& CHalUAC20::GraphLayouts() const { return kUac2GraphLayouts; }

// ---------------------------------------------------------------------------------------------
// Audio Streaming interfaces

NTSTATUS CHalUAC20::UsbParseAudioStream20Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(Configuration);
  if (!IsAudio20Interface(Interface, Length, kAudioSubclassStreaming)) {
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = ParseStreamingInterfaces(
      Interface, Length, [&](const UCHAR* current, ULONG remaining, ULONG* consumed, CUSBStream** stream) {
        const NTSTATUS parsed = ParseStreaming20Interface(current, remaining, consumed, stream);
        if (!NT_SUCCESS(parsed)) {
          HalTraceError("CHalUAC20::UsbParseAudioStream20Interface interface %u: 0x%08X", current[2], parsed);
        }
        return parsed;
      });
  if (!NT_SUCCESS(status)) {
    return status;
  }
  // Paths are dropped and pin-type listeners connected only once every streaming interface has
  // parsed without failure.
  DropLeftOutPaths();
  ConnectOutputPinTypeListeners();
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC20::ParseStreaming20Interface(const UCHAR* Interface, ULONG Length, ULONG* Consumed,
                                              CUSBStream** Stream) {
  PAGED_CODE();
  // Bytes 2 and 3 of the standard interface descriptor are bInterfaceNumber and bAlternateSetting.
  const UCHAR number = Interface[2];
  StreamLayout20 layout;
  layout.AlternateSetting = Interface[3];
  CUSBStream* stream = nullptr;
  ULONG clockUnitId = 0;
  ULONG linkId = 0;
  ULONG interfaceLink = 0;  // the link of the interface's first AS general

  UsbStreamingInterfaceWalk walk(Interface, Length);
  UsbDescriptorView view;
  StreamSettingList settings;
  // The stream judges each rate by the setting's endpoints: it holds the settings read so far.
  const auto publish = [&] {
    if (stream != nullptr) {
      stream->AdoptSettings(&settings);
    }
    // A setting's record is complete only once its endpoints are read, and these follow its class
    // descriptors. So each setting is published when the next interface descriptor begins, or at
    // the end of the walk.
    return PublishAlternateSetting(stream, clockUnitId, linkId, layout);
  };
  NTSTATUS status =
      UsbAddStreamSetting(UsbDescriptorView{Interface, Interface[0]}, walk.Walker(), &settings, &layout.Setting);
  while (NT_SUCCESS(status)) {
    const UsbStreamingStep step = walk.Next(&view);
    if (step == UsbStreamingStep::End) {
      break;
    }
    if (step == UsbStreamingStep::BrokenLength) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (step == UsbStreamingStep::Setting) {
      status = publish();
      if (!NT_SUCCESS(status)) {
        break;
      }
      // AS general fields carry over only within their own alternate setting.
      layout = StreamLayout20{};
      layout.AlternateSetting = view.U8(3);
      // Each later alternate setting adds its own record, which that setting's format type
      // descriptor fills.
      status = UsbAddStreamSetting(view, walk.Walker(), &settings, &layout.Setting);
      continue;
    }
    status = Uac2ValidateStreamDescriptor(view);
    if (!NT_SUCCESS(status)) {
      HalTraceError("CHalUAC20::ParseStreaming20Interface interface %u: short descriptor", number);
      break;
    }
    if (view.Subtype() == kUac1AsGeneral) {
      if (stream == nullptr) {
        interfaceLink = view.U8(3);
        // The stream is created once per interface, from the first AS general's bTerminalLink.
        // This also fixes the clock unit and link id that every setting publishes with. A failure,
        // or no stream, ends the walk with that status.
        status = CreateStream20(number, layout.Setting, interfaceLink, &stream, &clockUnitId, &linkId);
        if (!NT_SUCCESS(status) || stream == nullptr) {
          break;  // without a stream the interface is left out
        }
      }
      // An AS general that SettingKeepsLink refuses is skipped: HasGeneral stays FALSE, and
      // publish offers nothing for this setting.
      if (!SettingKeepsLink(layout.Setting, view.U8(3), interfaceLink)) {
        continue;
      }
      layout.HasGeneral = TRUE;
      // The UAC2 AS general layout is bFormatType at 5, bmFormats at 6 to 9, bNrChannels at 10 and
      // bmChannelConfig at 11 to 14.
      layout.FormatType = view.U8(5);
      layout.Formats = Uac2U32(view.Bytes + 6);
      layout.Channels = view.U8(10);
      layout.ChannelConfig = Uac2U32(view.Bytes + 11);
      HalTraceInfo("CHalUAC20::ParseStreaming20Interface AS general: type %u formats 0x%X %u ch config 0x%X",
                   layout.FormatType, layout.Formats, layout.Channels, layout.ChannelConfig);
      continue;
    }
    if (view.Subtype() != kUac1FormatType) {
      continue;
    }
    if (stream == nullptr) {
      HalTraceError("CHalUAC20::ParseStreaming20Interface interface %u setting %u: format type before AS general",
                    number, layout.AlternateSetting);
      // A format type that comes without a stream is skipped rather than failing the interface.
      continue;
    }
    // The format type descriptor specifies the format (the AS general's type sums it up); one
    // the driver does not stream leaves the setting without formats.
    const UCHAR formatType = view.U8(kUac1FormatTypeOffset);
    if (!Uac1StreamsFormatType(formatType)) {
      HalTraceInfo("CHalUAC20::ParseStreaming20Interface interface %u setting %u: format type %u is not streamed",
                   number, layout.AlternateSetting, formatType);
      continue;
    }
    layout.FormatType = formatType;
    layout.HasFormat = TRUE;
    layout.SubslotSize = view.U8(4);
    layout.BitResolution = view.U8(5);
    // Only the setting's first streamed format type fills the record. UnsignedBytes is set only
    // when bmFormats has the 8-bit PCM bit and not the PCM bit: 8-bit PCM alone gives TRUE, and
    // both bits give FALSE.
    if (layout.Setting != nullptr && layout.Setting->FormatType == 0) {
      layout.Setting->FormatType = layout.FormatType;
      layout.Setting->Channels = layout.Channels;
      layout.Setting->SubframeBytes = layout.SubslotSize;
      layout.Setting->BitResolution = layout.BitResolution;
      layout.Setting->UnsignedBytes = (layout.Formats & (kStreamFormatPcm | kStreamFormatPcm8)) == kStreamFormatPcm8;
    }
  }
  if (NT_SUCCESS(status)) {
    // The last setting is published here, because no following interface descriptor triggers it.
    status = publish();
  }
  *Consumed = walk.End();
  if (stream != nullptr) {
    stream->AdoptSettings(&settings);
  }
  *Stream = stream;
  return status;
}

NTSTATUS CHalUAC20::CompleteStreamEngine(CUSBStream* Stream) {
  PAGED_CODE();
  // Each step runs only if the one before succeeded: path completion, then the stream's buffers,
  // then CompleteStream20.
  NTSTATUS status = CompleteStream20Path(Stream);
  if (NT_SUCCESS(status)) {
    status = Stream->InitBuffers();
  }
  return NT_SUCCESS(status) ? CompleteStream20(Stream) : status;
}

// Follows clock selectors and multipliers from a terminal's clock link to its clock source. The
// graph check judged every link: each names a clock entity and none forms a loop. The bound and
// the type check guard the walk all the same, as a chip HAL's units are its own.
NTSTATUS CHalUAC20::ResolveClockUnit(ULONG ClockId, ULONG* ClockUnitId) {
  PAGED_CODE();
  ULONG id = ClockId;
  const ULONG limit = m_UsbUnits->GetCount();
  // Example: a terminal linked to clock selector 9, whose selected input is clock source 5, takes
  // two steps. 9 is a selector and UpstreamClockEntity gives 5; 5 then ends the walk with its
  // topology id, or with 5 itself when GetSourceUnitId fails. limit+1 steps is more than a chain
  // without a loop can take.
  for (ULONG step = 0; step <= limit; ++step) {
    CUSBUnit* unit = nullptr;
    NTSTATUS status = GetUsbUnitById(id, &unit);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    const ULONG type = unit->GetUnitType();
    if (type == kUac2ClockSource) {
      ULONG topologyId = 0;
      *ClockUnitId = NT_SUCCESS(unit->GetSourceUnitId(&topologyId)) ? topologyId : id;
      return STATUS_SUCCESS;
    }
    if (type != kUac2ClockSelector && type != kUac2ClockMultiplier) {
      // Any other unit type on the way ends the walk with STATUS_INVALID_PARAMETER.
      return STATUS_INVALID_PARAMETER;
    }
    status = UpstreamClockEntity(unit, &id);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

BOOLEAN CHalUAC20::IsClockEntity(ULONG Id) {
  PAGED_CODE();
  CUSBUnit* unit = nullptr;
  if (!NT_SUCCESS(GetUsbUnitById(Id, &unit))) {
    return FALSE;
  }
  const ULONG type = unit->GetUnitType();
  return type == kUac2ClockSource || type == kUac2ClockSelector || type == kUac2ClockMultiplier;
}

// The graph check keeps a clock selector one of whose inputs names no clock entity: where the
// selected input is such a one, the selector runs from its first input that is a clock.
NTSTATUS CHalUAC20::UpstreamClockEntity(CUSBUnit* Entity, ULONG* Id) {
  PAGED_CODE();
  // The cast relies on the caller passing only clock selectors and multipliers, which
  // CreateClockEntityUnit makes as CUSB20ClockEntityUnit. ResolveClockUnit checks the type before
  // calling.
  NTSTATUS status = static_cast<CUSB20ClockEntityUnit*>(Entity)->GetUpstreamClock(Id);
  if (!NT_SUCCESS(status) || Entity->GetUnitType() != kUac2ClockSelector || IsClockEntity(*Id)) {
    return status;
  }
  // Up to 256 inputs are read; listed goes in as the array's size and comes back as the count. A
  // failed query, or no clock among the inputs, ends with STATUS_INVALID_PARAMETER.
  ULONG inputs[256] = {};
  ULONG listed = ARRAYSIZE(inputs);
  status = Entity->GetSourceId(&listed, inputs);
  for (ULONG i = 0; NT_SUCCESS(status) && i < listed; ++i) {
    if (IsClockEntity(inputs[i])) {
      HalTraceInfo("CHalUAC20::UpstreamClockEntity selector %u: input %u names no clock, %u runs it",
                   Entity->GetUnitId(), *Id, inputs[i]);
      *Id = inputs[i];
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

CUSBStream* CHalUAC20::NewStreamEngine20(BOOLEAN Render, UCHAR InterfaceNumber, ULONG ClockUnitId) {
  PAGED_CODE();
  // A failed allocation gives null, which is passed on to AdoptStream.
  return Render ? static_cast<CUSBStream*>(new (NonPagedPoolNx, kTagUac2)
                                               CUSBStream20Render(nullptr, InterfaceNumber, ClockUnitId))
                : static_cast<CUSBStream*>(new (NonPagedPoolNx, kTagUac2)
                                               CUSBStream20Capture(nullptr, InterfaceNumber, ClockUnitId));
}

// The class parser judges the link by its own terminal subtypes, which UAC2 shares.
static_assert(ULONG(kUac1InputTerminal) == ULONG(kUac2InputTerminal) &&
              ULONG(kUac1OutputTerminal) == ULONG(kUac2OutputTerminal));

NTSTATUS CHalUAC20::CreateStream20(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                                   CUSBStream** Stream, ULONG* ClockUnitId, ULONG* LinkId) {
  PAGED_CODE();
  *Stream = nullptr;
  CUSBUnit* terminal = nullptr;
  BOOLEAN render = FALSE;
  ULONG linkId = 0;
  // The terminal, its direction and its link id come back together. A success with no terminal
  // returns that success with *Stream still null.
  NTSTATUS status = FindStreamTerminal(InterfaceNumber, Setting, TerminalLink, &terminal, &render, &linkId);
  if (!NT_SUCCESS(status) || terminal == nullptr) {
    return status;
  }
  *LinkId = linkId;
  auto* clockLink =
      QueryUnit<TerminalClockInterface>(static_cast<UsbUnitInterface*>(terminal), IID_TerminalClockInterface);
  if (clockLink == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG clockId = 0;
  status = clockLink->GetClockSourceId(&clockId);
  clockLink->Release();
  // The terminal's clock link may name a selector or multiplier. ResolveClockUnit follows these to
  // a clock source, and the stream is bound to that source at construction.
  if (NT_SUCCESS(status)) {
    status = ResolveClockUnit(clockId, ClockUnitId);
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  return AdoptStream(NewStreamEngine20(render, InterfaceNumber, *ClockUnitId), render, linkId, Stream);
}

ULONG CHalUAC20::StreamChannelLayouts(BOOLEAN, ULONG, const Uac2StreamChannels& Declared, Uac2StreamChannels* Layouts) {
  // This version ignores the direction and the link and returns the declared channels as the one
  // layout. PublishAlternateSetting also bounds the count by kUac2MaxChannelLayouts.
  Layouts[0] = Declared;
  return 1;
}

NTSTATUS CHalUAC20::PublishAlternateSetting(CUSBStream* Stream, ULONG ClockUnitId, ULONG LinkId,
                                            const StreamLayout20& Layout) {
  PAGED_CODE();
  // A setting without an AS general, a streamed format type or a stream offers nothing. It still
  // succeeds, so the parse goes on.
  if (Stream == nullptr || !Layout.HasGeneral || !Layout.HasFormat) {
    return STATUS_SUCCESS;
  }
  if (!StreamMayOfferSetting(Stream, Layout.Setting)) {
    return STATUS_SUCCESS;
  }
  const StreamSampleKind kind =
      StreamSampleKindOf(Layout.FormatType, Layout.Formats, Layout.SubslotSize, Layout.BitResolution);
  if (!StreamFormatIsCarried(Layout.FormatType, kind, Layout.Channels, Layout.SubslotSize, Layout.BitResolution)) {
    HalTraceInfo("CHalUAC20::PublishAlternateSetting setting %u: type %u formats 0x%X %u ch %u/%u bits not carried",
                 Layout.AlternateSetting, Layout.FormatType, Layout.Formats, Layout.Channels, Layout.SubslotSize,
                 Layout.BitResolution);
    return STATUS_SUCCESS;
  }
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Example: a subslot of 3 bytes, 24 bits and 2 channels gives wBitsPerSample 24,
  // wValidBitsPerSample 24, nBlockAlign 6 and a device frame of 6 bytes. At 48000 Hz,
  // nAvgBytesPerSec is 288000.
  format.Format.wBitsPerSample = USHORT(ULONG(Layout.SubslotSize) * 8);
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = Layout.BitResolution;
  Uac2StreamChannels layouts[kUac2MaxChannelLayouts] = {};
  const ULONG sets = StreamChannelLayouts(Stream->GetType() == kRenderDirection, LinkId,
                                          {Layout.Channels, Layout.ChannelConfig}, layouts);
  const ULONG deviceFrame = ULONG(Layout.Channels) * Layout.SubslotSize;
  NTSTATUS status = STATUS_SUCCESS;
  // A failing layout stops the rest.
  for (ULONG i = 0; NT_SUCCESS(status) && i < sets && i < kUac2MaxChannelLayouts; ++i) {
    format.Format.nChannels = layouts[i].Channels;
    format.Format.nBlockAlign = USHORT(ULONG(layouts[i].Channels) * Layout.SubslotSize);
    format.dwChannelMask = layouts[i].Mask;
    // The device's packets carry its own frames, whatever the record's channels. The setting's
    // rates are those of its first set; later sets repeat them.
    status = InsertWaveFormatToStream20(Stream, ClockUnitId, kind, Layout.Formats, Layout.AlternateSetting, &format,
                                        deviceFrame, i == 0 ? Layout.Setting : nullptr);
  }
  return status;
}

NTSTATUS CHalUAC20::InsertWaveFormatToStream20(CUSBStream* Stream, ULONG ClockUnitId, StreamSampleKind Kind,
                                               ULONG Formats, UCHAR AlternateSetting,
                                               const WAVEFORMATEXTENSIBLE* Template, ULONG DeviceFrameBytes,
                                               StreamSettingRecord* Setting) {
  PAGED_CODE();
  if (Stream == nullptr || Template == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // The rates come from the stream's clock source. A clock offering none publishes nothing and
  // returns success.
  UnitInterface* unit = nullptr;
  NTSTATUS status = GetUnitById(ClockUnitId, &unit);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  auto* clock = QueryUnit<ClockSourceInterface>(unit, IID_ClockSourceInterface);
  if (clock == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  ULONG count = 0;
  status = clock->GetNumOfSampleRate(&count);
  ULONG* rates = nullptr;
  if (NT_SUCCESS(status) && count != 0) {
    rates = static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(count) * sizeof(ULONG), PagedPool, kTagUac2));
    status = rates != nullptr ? clock->GetSampleRates(&count, rates) : STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; NT_SUCCESS(status) && rates != nullptr && i < count; ++i) {
    const ULONG rate = rates[i];
    // Every stream NewStreamEngine20 makes is a UAC1-based stream.
    if (!static_cast<CUSBStream10Base*>(Stream)->CarriesRate(AlternateSetting, rate, DeviceFrameBytes)) {
      HalTraceInfo("CHalUAC20::InsertWaveFormatToStream20 setting %u cannot carry %u Hz", AlternateSetting, rate);
      continue;
    }
    WAVEFORMATEXTENSIBLE format = *Template;
    format.Format.nSamplesPerSec = rate;
    // The product is formed in 64 bits before it is narrowed.
    format.Format.nAvgBytesPerSec = ULONG(ULONGLONG(rate) * format.Format.nBlockAlign);
    GUID subtypes[2] = {};
    ULONG kinds = 0;
    if (Kind == StreamSampleKind::Pcm) {
      subtypes[kinds++] = KSDATAFORMAT_SUBTYPE_PCM;
    } else if (Kind == StreamSampleKind::IeeeFloat) {
      subtypes[kinds++] = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    } else if (Kind == StreamSampleKind::DeviceFormat) {
      // The device's own data runs only at rates its clock accepts, on settings it lists as valid.
      if (NT_SUCCESS(clock->SetCurrentSampleRate(rate)) && Stream->IsValidAlternateSetting(AlternateSetting)) {
        subtypes[kinds++] = kSubtypeDevice;
      }
    } else if (Kind == StreamSampleKind::Iec61937) {
      if ((Formats & kStreamFormatIec61937Ac3) != 0) {
        subtypes[kinds++] = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
      }
      if ((Formats & kStreamFormatIec61937Wma) != 0) {
        subtypes[kinds++] = kSubtypeIec61937Wma;
      }
    }
    // A rate is recorded once, whatever the number of subtypes. It is recorded only for the first
    // layout, since the others pass no record, and only while room remains below kMaxSettingRates.
    if (kinds != 0 && Setting != nullptr && Setting->RateCount < kMaxSettingRates) {
      Setting->Rates[Setting->RateCount++] = rate;
    }
    // Each subtype is published as its own format. The first failure stops the remaining rates and
    // subtypes.
    for (ULONG k = 0; k < kinds && NT_SUCCESS(status); ++k) {
      format.SubFormat = subtypes[k];
      status = static_cast<CUSBStream10Base*>(Stream)->PublishFormat(format, AlternateSetting);
    }
  }
  FreeTaggedPool(rates);
  clock->Release();
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC20::InsertWaveFormatToStream20 clock %u setting %u: 0x%08X", ClockUnitId, AlternateSetting,
                  status);
  }
  return status;
}

// Capture paths show their stereo mixes as input terminals, a bare one too (a mixer, processing or
// extension unit, then the output terminal or a feature unit without controls), whose software mute then
// takes the mix for its source; bare paths get the software units.
NTSTATUS CHalUAC20::CompleteStream20Path(CUSBStream* Stream) {
  PAGED_CODE();
  // Only capture streams show their stereo mixes, and they do so before the common path completion
  // runs.
  if (Stream->GetType() == kCaptureDirection) {
    ShowStereoMixesAsInputTerminals(Stream);
  }
  return CompleteStreamPath(Stream);
}

// ---------------------------------------------------------------------------------------------
// Interrupts

NTSTATUS CHalUAC20::NotifyHalListeners20(ULONG EntityId, ULONG ControlSelector, ULONG Channel) {
  PAGED_CODE();
  CUSBUnit* descriptorUnit = nullptr;
  // An unknown entity is traced and its status returned; no listener is told.
  NTSTATUS status = GetUsbUnitById(EntityId, &descriptorUnit);
  if (!NT_SUCCESS(status)) {
    HalTraceInfo("CHalUAC20::NotifyHalListeners20 no entity %u", EntityId);
    return status;
  }
  const ULONG type = descriptorUnit->GetUnitType();
  ULONG changed = 0;
  // The id that CheckUpdateUnit reports in changed is what goes out in the callback message.
  status = descriptorUnit->CheckUpdateUnit(ControlSelector, Channel, &changed);
  if (!NT_SUCCESS(status)) {
    HalTraceInfo("CHalUAC20::NotifyHalListeners20 entity %u selector %u: 0x%08X", EntityId, ControlSelector, status);
    return status;
  }
  // Units other than terminals notify the registered callback object, if there is one. Terminals
  // reach the stream engines only for control selector 2; nothing is sent for their other
  // selectors.
  if (type != kUac2InputTerminal && type != kUac2OutputTerminal) {
    HalNotifyMessage message = {1, 1, changed, 0, 0};
    if (HalCallbackObject != nullptr) {
      ExNotifyCallback(HalCallbackObject, &message, nullptr);
    }
  } else if (ControlSelector == 2) {
    StreamEngineBaseInterface* engine = nullptr;
    // Every engine is updated in list order, until GetAt finds no more or an update fails.
    for (ULONG i = 0; NT_SUCCESS(status) && StreamEngines->GetAt(LONG(i), &engine); ++i) {
      status = engine->UpdateMiniport(DeviceObject, nullptr, static_cast<AudioHalInterface*>(this));
    }
  }
  HalTraceInfo("CHalUAC20::NotifyHalListeners20 entity %u unit %u: 0x%08X", EntityId, changed, status);
  return status;
}
