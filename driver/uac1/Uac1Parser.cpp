// The UAC1 descriptor parsers of CHalUAC10: Audio Control descriptors into descriptor units and
// their topology units, Audio Streaming interfaces into USB streams with their formats and unit
// paths, and the status-change refresh. Paged, PASSIVE_LEVEL (the probe and the status thread).
#include "uac1/HalUAC10.h"

#include "common/PoolHelpers.h"
#include "units/SoftwareMuteUnit.h"
#include "uac1/USB10FeatureUnit.h"
#include "uac1/USB10OutputTerminalUnit.h"
#include "uac1/USB10Units.h"
#include "uac1/USBStream10.h"
#include "uac1/Uac1FormatList.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "descriptors/UsbDescriptorWalker.h"

namespace {

constexpr ULONG kRingIds = 20;         // pending ids of the upstream walks
constexpr ULONG kSourceScratch = 255;  // a unit's source ids (bNrInPins is one byte)
constexpr ULONG kMaxWiredSources = 9;
constexpr ULONG kMaxDescriptorBytes = 255;
constexpr ULONG kMaxBoundTerminals = 20;
constexpr USHORT kQuirkVendor = 0x1B1C;
constexpr USHORT kQuirkProduct = 0x0A04;
constexpr UCHAR kQuirkTerminal = 16;
constexpr UCHAR kQuirkSecondTerminal = 64;
constexpr ULONG kOsVista = 0x06000000;
constexpr GUID kSubtypeIec61937Wma = DEFINE_WAVEFORMATEX_GUID(0x0164);
constexpr ULONG kSevenOneChannels = 8;
constexpr ULONG kSevenOneMask = 0x63F;  // FL FR FC LFE BL BR SL SR

// Pending ids of a breadth-first walk over source ids.
class IdRing {
 public:
  BOOLEAN Push(ULONG id) {
    if (m_Count == kRingIds) {
      return FALSE;
    }
    m_Ids[(m_Head + m_Count++) % kRingIds] = id;
    return TRUE;
  }
  BOOLEAN Pop(ULONG* id) {
    if (m_Count == 0) {
      return FALSE;
    }
    *id = m_Ids[m_Head];
    m_Head = (m_Head + 1) % kRingIds;
    --m_Count;
    return TRUE;
  }
  ULONG Free() const { return kRingIds - m_Count; }

 private:
  ULONG m_Ids[kRingIds] = {};
  ULONG m_Head = 0;
  ULONG m_Count = 0;
};

// Ids a graph walk has seen, bounded by the number of units there are.
class VisitedIds {
 public:
  VisitedIds(ULONG capacity, ULONG tag)
      : m_Ids(static_cast<ULONG*>(AllocateZeroedPool(SIZE_T(capacity + 1) * sizeof(ULONG), PagedPool, tag))),
        m_Capacity(capacity + 1) {}
  ~VisitedIds() { FreeTaggedPool(m_Ids); }
  BOOLEAN Ready() const { return m_Ids != nullptr; }
  // FALSE when the id was seen before (or no room is left): the branch ends there.
  BOOLEAN Visit(ULONG id) {
    for (ULONG i = 0; i < m_Count; ++i) {
      if (m_Ids[i] == id) {
        return FALSE;
      }
    }
    if (m_Count == m_Capacity) {
      return FALSE;
    }
    m_Ids[m_Count++] = id;
    return TRUE;
  }

 private:
  ULONG* m_Ids;
  ULONG m_Capacity;
  ULONG m_Count = 0;
};

// What one Audio Control descriptor declares of the graph: its id, kind, source ids and clock
// links (inside the descriptor) and the fewest sources its kind may have.
struct UnitGraphEntity {
  UCHAR Id;
  ULONG Kind;
  const UCHAR* Sources;
  ULONG SourceCount;
  ULONG MinSources;
  const UCHAR* Clocks;
  ULONG ClockCount;
  BOOLEAN Streaming;  // a USB streaming terminal
};

// The Audio Control graph as its descriptors declare it, judged before any unit is built: every
// entity's id is its own, every source of a unit or terminal names a unit or terminal (not an
// output terminal, not one downstream of the unit), every source of a clock entity and every
// clock link names a clock entity (not one downstream of it; a clock selector needs one such
// input, not all), and an entity has the inputs its kind needs. Each malformation is
// STATUS_INVALID_PARAMETER. Entities are judged so only on a stream's path: upstream of a
// streaming output terminal or of an output terminal a streaming input terminal reaches, and
// the clock links of those; a fault no stream's path touches leaves the device starting. Two
// entities of one id are malformed wherever they stand. The ids stay in the descriptors, which
// outlive the check; each walk finishes each entity once, so a hostile graph costs no more than
// its output terminals times its size.
class UnitGraph {
 public:
  UnitGraph(const UnitGraph&) = delete;
  UnitGraph& operator=(const UnitGraph&) = delete;
  explicit UnitGraph(ULONG tag) : m_Table(static_cast<Table*>(AllocateZeroedPool(sizeof(Table), PagedPool, tag))) {
    if (m_Table != nullptr) {
      for (ULONG& index : m_Table->IndexOfId) {
        index = kNone;
      }
    }
  }
  ~UnitGraph() { FreeTaggedPool(m_Table); }
  BOOLEAN Ready() const { return m_Table != nullptr; }

  // FALSE when an entity of that id is there already.
  BOOLEAN Add(const UnitGraphEntity& declared) {
    ULONG& index = m_Table->IndexOfId[declared.Id];
    if (index != kNone) {
      return FALSE;
    }
    index = m_Count;
    m_Table->Entities[m_Count++] = Entity{declared, kUnseen, 0, kNone, FALSE, kNone};
    return TRUE;
  }

  NTSTATUS Check() {
    MarkStreamPaths();
    ULONG unit = 0;
    ULONG source = 0;
    if (FindUnitWithoutInputs(&unit)) {
      HalTraceError("CHalUAC10::RefuseMalformedUnitGraph unit %u has no input", unit);
      return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN clockLink = FALSE;
    if (FindMissingSource(&unit, &source, &clockLink)) {
      HalTraceError("CHalUAC10::RefuseMalformedUnitGraph source %u of entity %u names no %s", source, unit,
                    clockLink ? "clock entity" : "unit or terminal");
      return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN outputTerminal = FALSE;
    if (FindBadSource(&unit, &source, &outputTerminal)) {
      HalTraceError("CHalUAC10::RefuseMalformedUnitGraph unit %u takes %u as a source, %s", unit, source,
                    outputTerminal ? "an output terminal" : "a unit on its own path");
      return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
  }

 private:
  static constexpr ULONG kUnitIds = 256;  // ids are one byte
  static constexpr ULONG kNone = MAXULONG;
  enum : ULONG { kUnseen, kOnPath, kDone };

  // One entity and, while it is on the walk's path, the next source to try and the entity it
  // was reached from.
  struct Entity {
    UnitGraphEntity Declared;
    ULONG State;
    ULONG NextSource;
    ULONG Downstream;
    BOOLEAN OnStreamPath;
    ULONG Stamp;  // the walk of MarkStreamPaths that reached it last
  };
  struct Table {
    Entity Entities[kUnitIds];
    ULONG IndexOfId[kUnitIds];
    ULONG Pending[kUnitIds];
  };

  static BOOLEAN IsStreamingInput(const UnitGraphEntity& entity) {
    return entity.Streaming && entity.Kind == kUnitGraphAudioEntity;
  }

  // Walks from the entity Root up its sources (and, with Clocks, its clock links), each entity
  // once; TRUE when the walk met a streaming input terminal. With Mark, marks each on a stream's
  // path.
  BOOLEAN WalkUpstream(ULONG Root, ULONG Stamp, BOOLEAN Mark, BOOLEAN Clocks) {
    Entity* entities = m_Table->Entities;
    ULONG pending = 0;
    BOOLEAN streamingInput = FALSE;
    m_Table->Pending[pending++] = Root;
    entities[Root].Stamp = Stamp;
    while (pending > 0) {
      Entity& entity = entities[m_Table->Pending[--pending]];
      streamingInput = streamingInput || IsStreamingInput(entity.Declared);
      entity.OnStreamPath = entity.OnStreamPath || Mark;
      const UnitGraphEntity& declared = entity.Declared;
      const ULONG links = declared.SourceCount + (Clocks ? declared.ClockCount : 0);
      for (ULONG k = 0; k < links; ++k) {
        const ULONG next = k < declared.SourceCount ? SourceIndex(declared, declared.Sources[k])
                                                    : IndexIn(TRUE, declared.Clocks[k - declared.SourceCount]);
        if (next != kNone && entities[next].Stamp != Stamp) {
          entities[next].Stamp = Stamp;
          m_Table->Pending[pending++] = next;
        }
      }
    }
    return streamingInput;
  }

  // The entities of a stream's path: upstream of a streaming output terminal, or of an output
  // terminal whose path holds a streaming input terminal; then the clocks of every one of them.
  void MarkStreamPaths() {
    Entity* entities = m_Table->Entities;
    for (ULONG i = 0; i < m_Count; ++i) {
      const UnitGraphEntity& declared = entities[i].Declared;
      if (declared.Kind == kUnitGraphOutputTerminal && (declared.Streaming || WalkUpstream(i, 2 * i, FALSE, FALSE))) {
        WalkUpstream(i, 2 * i + 1, TRUE, FALSE);
      }
    }
    const ULONG clockStamp = 2 * kUnitIds;
    for (ULONG i = 0; i < m_Count; ++i) {
      if (entities[i].OnStreamPath && entities[i].Stamp != clockStamp) {
        WalkUpstream(i, clockStamp, TRUE, TRUE);
      }
    }
  }

  BOOLEAN FindUnitWithoutInputs(ULONG* UnitId) const {
    for (ULONG i = 0; i < m_Count; ++i) {
      const UnitGraphEntity& entity = m_Table->Entities[i].Declared;
      if (m_Table->Entities[i].OnStreamPath && entity.SourceCount < entity.MinSources) {
        *UnitId = entity.Id;
        return TRUE;
      }
    }
    return FALSE;
  }

  static BOOLEAN IsClock(const UnitGraphEntity& entity) { return entity.Kind == kUnitGraphClockEntity; }

  // The index of the entity an id names in the audio graph (Clock FALSE) or the clock graph,
  // kNone for none.
  ULONG IndexIn(BOOLEAN Clock, UCHAR id) const {
    const ULONG index = m_Table->IndexOfId[id];
    return index != kNone && IsClock(m_Table->Entities[index].Declared) == (Clock != FALSE) ? index : kNone;
  }

  // The index of the entity a source of this entity names: a unit or terminal for a unit or
  // terminal, a clock entity for a clock entity; kNone for none.
  ULONG SourceIndex(const UnitGraphEntity& entity, UCHAR id) const { return IndexIn(IsClock(entity), id); }

  // A clock selector runs from whichever input names a clock entity: one input that names
  // nothing leaves it usable through the others, and it is judged by those.
  BOOLEAN RunsFromAClock(const UnitGraphEntity& entity) const {
    if (!IsClock(entity)) {
      return FALSE;
    }
    for (ULONG k = 0; k < entity.SourceCount; ++k) {
      if (SourceIndex(entity, entity.Sources[k]) != kNone) {
        return TRUE;
      }
    }
    return FALSE;
  }

  BOOLEAN FindMissingSource(ULONG* UnitId, ULONG* SourceId, BOOLEAN* ClockLink) const {
    for (ULONG i = 0; i < m_Count; ++i) {
      if (!m_Table->Entities[i].OnStreamPath) {
        continue;
      }
      const UnitGraphEntity& entity = m_Table->Entities[i].Declared;
      *UnitId = entity.Id;
      *ClockLink = IsClock(entity);
      const BOOLEAN usable = RunsFromAClock(entity);
      for (ULONG k = 0; k < entity.SourceCount; ++k) {
        *SourceId = entity.Sources[k];
        if (SourceIndex(entity, entity.Sources[k]) == kNone && !usable) {
          return TRUE;
        }
      }
      *ClockLink = TRUE;
      for (ULONG k = 0; k < entity.ClockCount; ++k) {
        *SourceId = entity.Clocks[k];
        if (IndexIn(TRUE, entity.Clocks[k]) == kNone) {
          return TRUE;
        }
      }
    }
    return FALSE;
  }

  // A source that is the unit itself or a unit downstream of it on the walk, or an output
  // terminal: TRUE, with the ids of the unit and that source and which of the two it is.
  BOOLEAN FindBadSource(ULONG* UnitId, ULONG* SourceId, BOOLEAN* OutputTerminal) {
    Entity* entities = m_Table->Entities;
    for (ULONG root = 0; root < m_Count; ++root) {
      if (entities[root].State != kUnseen || !entities[root].OnStreamPath) {
        continue;
      }
      ULONG current = Enter(root, kNone);
      while (current != kNone) {
        Entity& unit = entities[current];
        if (unit.NextSource == unit.Declared.SourceCount) {
          unit.State = kDone;
          current = unit.Downstream;
          continue;
        }
        const ULONG source = SourceIndex(unit.Declared, unit.Declared.Sources[unit.NextSource++]);
        if (source == kNone) {
          continue;  // FindMissingSource refuses it first
        }
        if (entities[source].Declared.Kind == kUnitGraphOutputTerminal || entities[source].State == kOnPath) {
          *UnitId = unit.Declared.Id;
          *SourceId = entities[source].Declared.Id;
          *OutputTerminal = entities[source].Declared.Kind == kUnitGraphOutputTerminal;
          return TRUE;
        }
        if (entities[source].State == kUnseen) {
          current = Enter(source, current);
        }
      }
    }
    return FALSE;
  }

  // An entity is on the path at most once, so the path is a chain through the records.
  ULONG Enter(ULONG entity, ULONG downstream) {
    m_Table->Entities[entity].State = kOnPath;
    m_Table->Entities[entity].NextSource = 0;
    m_Table->Entities[entity].Downstream = downstream;
    return entity;
  }

  Table* m_Table;
  ULONG m_Count = 0;
};

// subtype, kind, sources at, count at, fewest sources
const UnitGraphLayout kUac1GraphRows[] = {
    {kUac1InputTerminal, kUnitGraphAudioEntity, 0, 0, 0}, {kUac1OutputTerminal, kUnitGraphOutputTerminal, 7, 0, 1},
    {kUac1MixerUnit, kUnitGraphAudioEntity, 5, 4, 1},     {kUac1SelectorUnit, kUnitGraphAudioEntity, 5, 4, 1},
    {kUac1FeatureUnit, kUnitGraphAudioEntity, 4, 0, 1},   {kUac1ProcessingUnit, kUnitGraphAudioEntity, 7, 6, 1},
    {kUac1ExtensionUnit, kUnitGraphAudioEntity, 7, 6, 1},
};
const UnitGraphLayouts kUac1GraphLayouts = {kUac1GraphRows, ARRAYSIZE(kUac1GraphRows)};

// The entity a descriptor the class validator passed declares, by its class's layouts; FALSE for
// none.
BOOLEAN DescribeGraphEntity(const UnitGraphLayouts& layouts, const UsbDescriptorView& view, UnitGraphEntity* entity) {
  for (ULONG i = 0; i < layouts.Count; ++i) {
    const UnitGraphLayout& row = layouts.Rows[i];
    if (row.Subtype != view.Subtype()) {
      continue;
    }
    const ULONG count = row.SourcesAt == 0 ? 0 : row.CountAt == 0 ? 1 : view.U8(row.CountAt);
    const BOOLEAN terminal =
        row.Kind == kUnitGraphOutputTerminal || (row.Kind == kUnitGraphAudioEntity && row.SourcesAt == 0);
    *entity = {view.U8(3),
               row.Kind,
               view.Bytes + row.SourcesAt,
               count,
               row.MinSources,
               view.Bytes + row.ClocksAt,
               row.Clocks,
               terminal && UacTerminalDescriptor(view).wTerminalType == kUsbTerminalStreaming};
    return TRUE;
  }
  return FALSE;
}

template <typename Interface>
Interface* QueryUnit(UnitInterface* unit, REFIID iid) {
  PVOID out = nullptr;
  return NT_SUCCESS(unit->QueryInterface(iid, &out)) ? static_cast<Interface*>(out) : nullptr;
}

BOOLEAN EngineHoldsUnit(CUSBStream* stream, ULONG id) {
  const ULONG count = stream->GetUnitCount();
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(stream->GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitId() == id) {
      return TRUE;
    }
  }
  return FALSE;
}

// This headset reports its headphone output as a speaker.
BOOLEAN ReportsHeadphonesAsSpeaker(const UacTerminalDescriptor& terminal) {
  return terminal.bTerminalID == kQuirkTerminal && terminal.wTerminalType == kUsbTerminalSpeaker;
}

BOOLEAN IsAudioInterface(const UCHAR* interface, ULONG length, UCHAR subclass) {
  if (interface == nullptr || length < 9 || interface[0] < 9 || interface[0] > length) {
    return FALSE;
  }
  const UsbDescriptorView view{interface, interface[0]};
  return UsbIsAudioInterface(view, subclass, 0);
}

// The format records of one descriptor as the stream takes them.
class StreamFormatSink final : public Uac1FormatSink {
 public:
  StreamFormatSink(CUSBStream* stream, UCHAR alternateSetting, const WAVEFORMATEXTENSIBLE& formatTemplate)
      : m_Stream(stream), m_AlternateSetting(alternateSetting), m_Template(formatTemplate) {}

  NTSTATUS AddFormat(const Uac1FormatRecord& record) override {
    // The device's packets carry the setting's own frames, whatever the published channels;
    // every stream NewStreamEngine makes is a UAC1 stream.
    if (!static_cast<CUSBStream10Base*>(m_Stream)->CarriesRate(m_AlternateSetting, record.SampleRate,
                                                               record.BlockAlign)) {
      HalTraceInfo("CHalUAC10::InsertWaveFormatToStream setting %u cannot carry %u Hz", m_AlternateSetting,
                   record.SampleRate);
      return STATUS_SUCCESS;
    }
    WAVEFORMATEXTENSIBLE format = m_Template;
    // A template that announces more channels than the setting carries (the chips' 7.1)
    // keeps its layout; each channel has the setting's subframe.
    const ULONG channels =
        m_Template.Format.nChannels > record.Channels ? m_Template.Format.nChannels : record.Channels;
    format.Format.nChannels = USHORT(channels);
    format.Format.nSamplesPerSec = record.SampleRate;
    format.Format.nBlockAlign = USHORT(record.BlockAlign / record.Channels * channels);
    format.Format.nAvgBytesPerSec = ULONG(format.Format.nBlockAlign) * record.SampleRate;
    format.Format.wBitsPerSample = record.BitsPerSample;
    format.Samples.wValidBitsPerSample = record.ValidBitsPerSample;
    switch (record.SubFormat) {
      case Uac1SubFormat::Pcm:
        format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        break;
      case Uac1SubFormat::IeeeFloat:
        format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
        break;
      case Uac1SubFormat::Iec61937DolbyDigital:
        format.SubFormat = KSDATAFORMAT_SUBTYPE_IEC61937_DOLBY_DIGITAL;
        break;
      case Uac1SubFormat::Iec61937Wma:
        format.SubFormat = kSubtypeIec61937Wma;
        break;
    }
    HalTraceInfo("CHalUAC10::InsertWaveFormatToStream %u ch %u Hz %u/%u bits", channels, record.SampleRate,
                 record.BitsPerSample, record.ValidBitsPerSample);
    return static_cast<CUSBStream10Base*>(m_Stream)->PublishFormat(format, m_AlternateSetting);
  }

 private:
  CUSBStream* m_Stream;
  UCHAR m_AlternateSetting;
  const WAVEFORMATEXTENSIBLE& m_Template;
};

// The setting's format as its first (published) format type I or III descriptor declares it.
void ReadSettingFormat(const UsbDescriptorView& formatType, StreamSettingRecord* setting) {
  const Uac1FormatTypeDescriptor format(formatType);
  setting->FormatType = format.bFormatType;
  setting->Channels = format.bNrChannels;
  setting->SubframeBytes = format.bSubframeSize;
  setting->BitResolution = format.bBitResolution;
  Uac1RateList rates;
  if (NT_SUCCESS(Uac1FormatRates(formatType, &rates))) {
    RtlCopyMemory(setting->Rates, rates.Rates, rates.Count * sizeof(ULONG));
    setting->RateCount = rates.Count;
  }
}

}  // namespace

// feature unit, 7.1 render formats, vendor quirks
const Uac1ParserClasses kUac1GenericParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, TRUE};
const Uac1ParserClasses kUac1ChipParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, FALSE, FALSE};
const Uac1ParserClasses kUac1ChipSevenOneParserClasses = {NewUac1FeatureUnit<CUSB10FeatureUnit>, TRUE, FALSE};

// ---------------------------------------------------------------------------------------------
// Audio Control interface

NTSTATUS CHalUAC10::CreateControlUnit(const UCHAR* Descriptor) {
  PAGED_CODE();
  const ULONG provisionalId = m_UsbUnits->GetCount();
  const auto init = [&](auto* unit) { return unit->Init(Descriptor, this); };
  switch (Descriptor[2]) {
    case kUac1InputTerminal:
      return AddControlUnit(new (NonPagedPoolNx, m_UnitTag) CUSB10InputTerminalUnit(nullptr, provisionalId), init);
    case kUac1OutputTerminal:
      return AddControlUnit(new (NonPagedPoolNx, m_UnitTag) CUSB10OutputTerminalUnit(nullptr, provisionalId), init);
    case kUac1MixerUnit:
      return AddControlUnit(new (NonPagedPoolNx, m_UnitTag) CUSB10MixerUnit(nullptr, provisionalId), init);
    case kUac1SelectorUnit:
      return AddControlUnit(new (NonPagedPoolNx, m_UnitTag) CUSB10SelectorUnit(nullptr, provisionalId), init);
    case kUac1ProcessingUnit:
    case kUac1ExtensionUnit:
      return AddControlUnit(new (NonPagedPoolNx, m_UnitTag) CUSB10ProcessingUnit(nullptr, provisionalId, Descriptor[2]),
                            init);
    case kUac1FeatureUnit:
      return AddControlUnit(m_ParserClasses->NewFeatureUnit(provisionalId), init);
    default:
      return STATUS_UNSUCCESSFUL;
  }
}

NTSTATUS CHalUAC10::WireUnitSources() {
  PAGED_CODE();
  CUSBUnit* unit = nullptr;
  for (ListNode* position = m_UsbUnits->GetHeadPosition(); m_UsbUnits->GetNext(&position, &unit);) {
    ULONG connected = 0;
    ULONG count = unit->GetNumOfSourceId();
    if (!NT_SUCCESS(unit->GetSourceUnitCount(&connected)) || connected == 0 || count == 0 || count > kMaxWiredSources) {
      continue;
    }
    ULONG ids[kMaxWiredSources] = {};
    if (!NT_SUCCESS(unit->GetSourceId(&count, ids))) {
      continue;
    }
    ULONG wired[kMaxWiredSources] = {};
    ULONG wiredCount = 0;
    for (ULONG i = 0; i < count; ++i) {
      const NTSTATUS status = ResolveTopologySources(ids[i], wired, &wiredCount);
      if (!NT_SUCCESS(status)) {
        return status;
      }
    }
    unit->SetSourceUnitValue(wiredCount, wired);
  }
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::RefuseMalformedUnitGraph(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  UnitGraph graph(kTagTemp);
  if (!graph.Ready()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  const NTSTATUS status = UsbWalkClassInterfaceDescriptors(
      Interface, Length,
      [&](const UsbDescriptorView& view, ULONG offset) {
        NTSTATUS checked = ValidateControlDescriptor(view);
        UnitGraphEntity entity = {};
        if (!NT_SUCCESS(checked)) {
          HalTraceError("CHalUAC10::RefuseMalformedUnitGraph malformed descriptor at %u", offset);
        } else if (DescribeGraphEntity(GraphLayouts(), view, &entity) && !graph.Add(entity)) {
          HalTraceError("CHalUAC10::RefuseMalformedUnitGraph id %u is taken twice", entity.Id);
          checked = STATUS_INVALID_PARAMETER;
        }
        return checked;
      },
      [](ULONG offset) { HalTraceError("CHalUAC10::RefuseMalformedUnitGraph bad descriptor length at %u", offset); });
  return NT_SUCCESS(status) ? graph.Check() : status;
}

NTSTATUS CHalUAC10::ValidateControlDescriptor(const UsbDescriptorView& View) const {
  return Uac1ValidateControlDescriptor(View);
}

const UnitGraphLayouts& CHalUAC10::GraphLayouts() const { return kUac1GraphLayouts; }

// A descriptor unit with a topology unit is wired as that unit. One without (a feature unit
// without controls) passes its own sources on, so the path runs through it; an id that names
// no descriptor unit, or one without sources, is kept as it is. Appends to Ids, at most
// kMaxWiredSources in all.
NTSTATUS CHalUAC10::ResolveTopologySources(ULONG SourceId, ULONG* Ids, ULONG* Count) {
  PAGED_CODE();
  VisitedIds visited(m_UsbUnits->GetCount(), m_UnitTag);
  if (!visited.Ready()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IdRing ring;
  ring.Push(SourceId);
  ULONG id = 0;
  while (ring.Pop(&id) && *Count < kMaxWiredSources) {
    CUSBUnit* source = nullptr;
    ULONG topologyId = 0;
    if (!NT_SUCCESS(GetUsbUnitById(id, &source))) {
      Ids[(*Count)++] = id;
    } else if (NT_SUCCESS(source->GetSourceUnitId(&topologyId))) {
      Ids[(*Count)++] = topologyId;
    } else if (visited.Visit(id)) {
      ULONG upstream[kSourceScratch] = {};
      ULONG upstreamCount = kSourceScratch;
      if (!NT_SUCCESS(source->GetSourceId(&upstreamCount, upstream)) || upstreamCount == 0) {
        Ids[(*Count)++] = id;  // nothing to pass through: the id stays as it was
        continue;
      }
      for (ULONG i = 0; i < upstreamCount; ++i) {
        if (!ring.Push(upstream[i])) {
          break;
        }
      }
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::UsbParseAudioControl10Interface(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  return ParseControlDescriptors(Interface, Length);
}

NTSTATUS CHalUAC10::ParseClassControlDescriptor(const UsbDescriptorView& View, ULONG Offset) {
  PAGED_CODE();
  NTSTATUS status = Uac1ValidateControlDescriptor(View);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC10::ParseControlDescriptors malformed descriptor at %u", Offset);
    return status;
  }
  if (View.Subtype() == kUac1Header) {
    return STATUS_SUCCESS;
  }
  UCHAR copy[kMaxDescriptorBytes];
  const UCHAR* descriptor = View.Bytes;
  if (m_ParserClasses->VendorQuirks && m_VendorId == kQuirkVendor && View.Subtype() == kUac1OutputTerminal &&
      ReportsHeadphonesAsSpeaker(UacTerminalDescriptor(View))) {
    RtlCopyMemory(copy, View.Bytes, View.Length);
    copy[UacTerminalDescriptor::kTerminalTypeOffset] = UCHAR(kUsbTerminalHeadphones);
    copy[UacTerminalDescriptor::kTerminalTypeOffset + 1] = UCHAR(kUsbTerminalHeadphones >> 8);
    descriptor = copy;
  }
  status = CreateControlUnit(descriptor);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC10::ParseControlDescriptors subtype %u: 0x%08X", View.Subtype(), status);
  }
  return status;
}

NTSTATUS CHalUAC10::ParseControlDescriptors(const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  if (!IsAudioInterface(Interface, Length, kAudioSubclassControl) || m_UsbUnits == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  NTSTATUS status = RefuseMalformedUnitGraph(Interface, Length);
  if (!NT_SUCCESS(status)) {
    return status;
  }
  status = UsbWalkClassInterfaceDescriptors(
      Interface, Length,
      [&](const UsbDescriptorView& view, ULONG offset) { return ParseClassControlDescriptor(view, offset); },
      [](ULONG offset) { HalTraceError("CHalUAC10::ParseControlDescriptors bad descriptor length at %u", offset); });
  if (!NT_SUCCESS(status)) {
    return status;
  }
  WireUnitSources();
  if (m_ParserClasses->VendorQuirks && m_VendorId == kQuirkVendor && m_ProductId == kQuirkProduct) {
    const UCHAR required[] = {kQuirkTerminal, kQuirkSecondTerminal};
    for (UCHAR id : required) {
      CUSBUnit* unit = nullptr;
      status = GetUsbUnitById(id, &unit);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      if (unit->GetUnitType() != kUac1OutputTerminal) {
        return STATUS_UNSUCCESSFUL;
      }
    }
  }
  return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Audio Streaming interfaces

NTSTATUS CHalUAC10::ParseStreamingInterface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length,
                                            ULONG* Consumed, CUSBStream** Stream) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(Configuration);
  const UCHAR number = Interface[2];
  UCHAR alternateSetting = Interface[3];
  USHORT formatTag = 0;
  CUSBStream* stream = nullptr;
  NTSTATUS status = STATUS_SUCCESS;

  UsbStreamingInterfaceWalk walk(Interface, Length);
  UsbDescriptorView view;
  StreamSettingList settings;
  StreamSettingRecord* setting = nullptr;
  ULONG interfaceLink = 0;  // the link of the interface's first AS general
  BOOLEAN linked = TRUE;    // the current setting's AS general links it
  status = UsbAddStreamSetting(UsbDescriptorView{Interface, Interface[0]}, walk.Walker(), &settings, &setting);
  while (NT_SUCCESS(status)) {
    const UsbStreamingStep step = walk.Next(&view);
    if (step == UsbStreamingStep::End) {
      break;
    }
    if (step == UsbStreamingStep::BrokenLength) {
      HalTraceError("CHalUAC10::ParseStreamingInterface interface %u: descriptor length breaks the walk at %u", number,
                    walk.Before());
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (step == UsbStreamingStep::Setting) {
      alternateSetting = view.U8(3);
      status = UsbAddStreamSetting(view, walk.Walker(), &settings, &setting);
      continue;
    }
    status = Uac1ValidateStreamDescriptor(view);
    if (!NT_SUCCESS(status)) {
      HalTraceError(
          "CHalUAC10::ParseStreamingInterface interface %u setting %u: subtype %u descriptor of %u bytes is short",
          number, alternateSetting, view.Length >= 3 ? view.Subtype() : 0, view.Length);
      break;
    }
    if (view.Subtype() == kUac1AsGeneral) {
      const Uac1AsGeneralDescriptor general(view);
      formatTag = general.wFormatTag;
      if (setting != nullptr) {
        setting->FormatTag = formatTag;
        setting->UnsignedBytes = formatTag == kUac1FormatTagPcm8;
      }
      if (stream == nullptr) {
        interfaceLink = general.bTerminalLink;
        status = CreateStream(number, setting, general.bTerminalLink, &stream);
        if (!NT_SUCCESS(status)) {
          HalTraceError("CHalUAC10::ParseStreamingInterface interface %u: no stream for terminal link %u: 0x%08X",
                        number, general.bTerminalLink, status);
        }
        if (!NT_SUCCESS(status) || stream == nullptr) {
          break;  // without a stream the interface is left out
        }
      }
      linked = SettingKeepsLink(setting, general.bTerminalLink, interfaceLink);
      continue;
    }
    if (view.Subtype() != kUac1FormatType) {
      continue;
    }
    if (stream == nullptr) {
      HalTraceError("CHalUAC10::ParseStreamingInterface interface %u setting %u: format type before AS_GENERAL", number,
                    alternateSetting);
      continue;
    }
    const UCHAR formatType = view.U8(kUac1FormatTypeOffset);
    if (!Uac1StreamsFormatType(formatType)) {
      HalTraceInfo("CHalUAC10::ParseStreamingInterface interface %u setting %u: format type %u is not streamed", number,
                   alternateSetting, formatType);
      continue;
    }
    if (!linked || !StreamMayOfferSetting(stream, setting)) {
      continue;
    }
    // The stream judges each rate by the setting's endpoints: it holds the settings read so far.
    stream->AdoptSettings(&settings);
    status = PublishFormatType(stream, view, formatTag, alternateSetting);
    if (!NT_SUCCESS(status)) {
      HalTraceError("CHalUAC10::ParseStreamingInterface interface %u setting %u: format type %u tag 0x%04X: 0x%08X",
                    number, alternateSetting, Uac1FormatTypeDescriptor(view).bFormatType, formatTag, status);
      break;
    }
    if (setting != nullptr && setting->FormatType == 0) {
      ReadSettingFormat(view, setting);
    }
  }
  *Consumed = walk.End();
  if (stream != nullptr) {
    stream->AdoptSettings(&settings);
  }
  *Stream = stream;
  return status;
}

NTSTATUS CHalUAC10::TakeParsedInterface(NTSTATUS Parsed, CUSBStream* Stream, UCHAR InterfaceNumber, BOOLEAN* LeftOut) {
  PAGED_CODE();
  if (Stream == nullptr) {
    if (NT_SUCCESS(Parsed)) {
      HalTraceError("CHalUAC10::TakeParsedInterface interface %u has no AS general naming its terminal: left out",
                    InterfaceNumber);
      *LeftOut = TRUE;
    }
    return Parsed;
  }
  NTSTATUS status = Parsed;
  if (NT_SUCCESS(status) && Stream->GetNumOfSupportFormat() == 0) {
    HalTraceError("CHalUAC10::TakeParsedInterface interface %u offers no format it can stream: left out",
                  InterfaceNumber);
    RemoveStreamEngine(Stream);
    *LeftOut = TRUE;
  } else if (NT_SUCCESS(status) && !HoldsWholePath(Stream)) {
    HalTraceError("CHalUAC10::TakeParsedInterface interface %u: its terminal's path reaches no %s terminal: left out",
                  InterfaceNumber, Stream->GetType() == kEngineDirectionRender ? "output" : "input");
    RemoveStreamEngine(Stream);
    *LeftOut = TRUE;
  } else if (NT_SUCCESS(status)) {
    m_KeptEndpoints |= Stream->EndpointMask();
    status = CompleteStreamEngine(Stream);
  }
  Stream->Release();
  return status;
}

BOOLEAN CHalUAC10::StreamMayOfferSetting(CUSBStream* Stream, const StreamSettingRecord* Setting) {
  PAGED_CODE();
  const UCHAR interfaceNumber = Setting != nullptr ? Setting->InterfaceNumber : 0;
  const UCHAR alternateSetting = Setting != nullptr ? Setting->AlternateSetting : 0;
  if (Setting != nullptr && alternateSetting == 0) {
    HalTraceError("CHalUAC10::StreamMayOfferSetting interface %u setting 0, the zero-bandwidth one, offers nothing",
                  interfaceNumber);
    return FALSE;
  }
  if (!StreamSettingHasDataEndpoint(Setting, Stream->GetType() == kEngineDirectionCapture)) {
    HalTraceError("CHalUAC10::StreamMayOfferSetting interface %u setting %u declares no data endpoint of its direction",
                  interfaceNumber, alternateSetting);
    return FALSE;
  }
  // One endpoint carries one pipe: two interfaces on it would each be credited what it moves for
  // both, and a feedback pipe on another's data endpoint would read its audio as rates.
  const ULONG shared = m_KeptEndpoints & StreamSettingEndpointMask(*Setting);
  if (shared != 0) {
    const UCHAR endpoint =
        (shared & StreamEndpointBit(Setting->DataEndpoint)) != 0 ? Setting->DataEndpoint : Setting->FeedbackEndpoint;
    HalTraceError("CHalUAC10::StreamMayOfferSetting interface %u setting %u: endpoint 0x%02X serves another interface",
                  interfaceNumber, alternateSetting, endpoint);
    return FALSE;
  }
  return TRUE;
}

// A path runs from an input (a terminal, or on capture the stereo mix it starts at) to an output
// terminal, and holds the streaming terminal its wave filter connects to.
BOOLEAN CHalUAC10::HoldsWholePath(CUSBStream* Stream) {
  PAGED_CODE();
  ULONG streaming = 0;
  if (!NT_SUCCESS(Stream->GetStreamingTerminal(&streaming))) {
    return FALSE;
  }
  if (Stream->GetType() == kEngineDirectionRender) {
    return HasUnitOfType(Stream, kUnitOutputTerminal);
  }
  return HasUnitOfType(Stream, kUnitInputTerminal) || HasUnitOfType(Stream, kUnitStereoMix);
}

NTSTATUS CHalUAC10::CompleteStreamEngine(CUSBStream* Stream) {
  PAGED_CODE();
  const NTSTATUS status = CompleteStreamPath(Stream);
  return NT_SUCCESS(status) ? Stream->InitBuffers() : status;
}

CUSBStream* CHalUAC10::NewStreamEngine(BOOLEAN Render, UCHAR InterfaceNumber) {
  PAGED_CODE();
  return Render
             ? static_cast<CUSBStream*>(new (NonPagedPoolNx, m_UnitTag) CUSBStream10Render(nullptr, InterfaceNumber))
             : static_cast<CUSBStream*>(new (NonPagedPoolNx, m_UnitTag) CUSBStream10Capture(nullptr, InterfaceNumber));
}

NTSTATUS CHalUAC10::InitStreamEngine(CUSBStream* Stream, ULONG Direction) {
  PAGED_CODE();
  return Stream->Init(Direction, static_cast<AudioHalInterface*>(this), 0);
}

NTSTATUS CHalUAC10::FindStreamTerminal(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                                       CUSBUnit** Terminal, BOOLEAN* Render, ULONG* LinkId) {
  PAGED_CODE();
  *Terminal = nullptr;
  const BOOLEAN endpoint = Setting != nullptr && Setting->HasDataEndpoint;
  const BOOLEAN capture = endpoint && (Setting->DataEndpoint & 0x80) != 0;
  CUSBUnit* unit = nullptr;
  const BOOLEAN found = NT_SUCCESS(GetUsbUnitById(TerminalLink, &unit));
  const ULONG type = found ? unit->GetUnitType() : 0;
  const BOOLEAN terminal = type == kUac1InputTerminal || type == kUac1OutputTerminal;
  if (!terminal || UacTerminalDescriptor(unit->DescriptorView()).wTerminalType != kUsbTerminalStreaming) {
    HalTraceError("CHalUAC10::FindStreamTerminal interface %u: link %u names no USB streaming terminal",
                  InterfaceNumber, TerminalLink);
    return STATUS_SUCCESS;
  }
  if (endpoint && capture != (type == kUac1OutputTerminal)) {
    HalTraceError(
        "CHalUAC10::FindStreamTerminal interface %u: link %u names the %s streaming terminal, its endpoint "
        "0x%02X streams the other way",
        InterfaceNumber, TerminalLink, type == kUac1InputTerminal ? "input" : "output", Setting->DataEndpoint);
    return STATUS_SUCCESS;
  }
  *Terminal = unit;
  *Render = type == kUac1InputTerminal;
  return unit->GetSourceUnitId(LinkId);
}

BOOLEAN CHalUAC10::SettingKeepsLink(const StreamSettingRecord* Setting, ULONG TerminalLink, ULONG InterfaceLink) {
  PAGED_CODE();
  if (TerminalLink == InterfaceLink) {
    return TRUE;
  }
  HalTraceError("CHalUAC10::SettingKeepsLink interface %u setting %u links terminal %u, not %u: it offers nothing",
                Setting != nullptr ? Setting->InterfaceNumber : 0, Setting != nullptr ? Setting->AlternateSetting : 0,
                TerminalLink, InterfaceLink);
  return FALSE;
}

NTSTATUS CHalUAC10::AdoptStream(CUSBStream* NewStream, BOOLEAN Render, ULONG LinkId, CUSBStream** Stream) {
  PAGED_CODE();
  if (NewStream == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NewStream->AddRef();
  NTSTATUS status = InitStreamEngine(NewStream, Render ? kEngineDirectionRender : kEngineDirectionCapture);
  if (NT_SUCCESS(status)) {
    status = InsertStreamEngine(NewStream);
  }
  if (NT_SUCCESS(status)) {
    NewStream->SetStreamingTerminal(LinkId);
    status = BindStreamToTerminals(NewStream, LinkId);
  }
  *Stream = NewStream;
  return status;
}

NTSTATUS CHalUAC10::CreateStream(UCHAR InterfaceNumber, const StreamSettingRecord* Setting, ULONG TerminalLink,
                                 CUSBStream** Stream) {
  PAGED_CODE();
  *Stream = nullptr;
  CUSBUnit* terminal = nullptr;
  BOOLEAN render = FALSE;
  ULONG linkId = 0;
  const NTSTATUS status = FindStreamTerminal(InterfaceNumber, Setting, TerminalLink, &terminal, &render, &linkId);
  if (!NT_SUCCESS(status) || terminal == nullptr) {
    return status;
  }
  return AdoptStream(NewStreamEngine(render, InterfaceNumber), render, linkId, Stream);
}

NTSTATUS CHalUAC10::PublishFormatType(CUSBStream* Stream, const UsbDescriptorView& FormatType, USHORT FormatTag,
                                      UCHAR AlternateSetting) {
  PAGED_CODE();
  const Uac1FormatTypeDescriptor fields(FormatType);
  if (!fields.CarriesRates()) {
    return STATUS_INVALID_PARAMETER;
  }
  const ULONG direction = Stream->GetType();
  const BOOLEAN sevenOne = direction == kEngineDirectionRender && m_ParserClasses->SevenOneRender;
  const ULONG channels = sevenOne ? kSevenOneChannels : fields.bNrChannels;
  const ULONG subframe = fields.bSubframeSize;
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = USHORT(channels);
  format.Format.nBlockAlign = USHORT(subframe * channels);
  format.Format.wBitsPerSample = USHORT(subframe * 8);
  format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
  format.Samples.wValidBitsPerSample = fields.bBitResolution;
  format.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
  format.dwChannelMask = sevenOne ? kSevenOneMask : Uac1ChannelMask(direction, channels);
  NTSTATUS status = InsertWaveFormatToStream(Stream, FormatType.Bytes, FormatTag, AlternateSetting, &format);
  if (NT_SUCCESS(status) && direction == kEngineDirectionCapture && channels < 4) {
    format.dwChannelMask = 0;
    status = InsertWaveFormatToStream(Stream, FormatType.Bytes, FormatTag, AlternateSetting, &format);
  }
  return status;
}

NTSTATUS CHalUAC10::UsbParseAudioStream10Interface(const UCHAR* Configuration, const UCHAR* Interface, ULONG Length) {
  PAGED_CODE();
  if (!IsAudioInterface(Interface, Length, kAudioSubclassStreaming)) {
    HalTraceError("CHalUAC10::UsbParseAudioStream10Interface no audio streaming interface descriptor");
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = ParseStreamingInterfaces(
      Interface, Length, [&](const UCHAR* current, ULONG remaining, ULONG* consumed, CUSBStream** stream) {
        const NTSTATUS parsed = ParseStreamingInterface(Configuration, current, remaining, consumed, stream);
        if (!NT_SUCCESS(parsed)) {
          HalTraceError("CHalUAC10::UsbParseAudioStream10Interface interface %u: 0x%08X", current[2], parsed);
        }
        return parsed;
      });
  if (!NT_SUCCESS(status)) {
    return status;
  }
  DropLeftOutPaths();
  ConnectOutputPinTypeListeners();
  return STATUS_SUCCESS;
}

NTSTATUS CHalUAC10::InsertWaveFormatToStream(CUSBStream* Stream, const UCHAR* FormatType, USHORT FormatTag,
                                             UCHAR AlternateSetting, const WAVEFORMATEXTENSIBLE* Template) {
  PAGED_CODE();
  if (Stream == nullptr || FormatType == nullptr || Template == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  StreamFormatSink sink(Stream, AlternateSetting, *Template);
  const Uac1RateTable& rates = m_ParserClasses->Rates != nullptr ? *m_ParserClasses->Rates : kUac1StandardRates;
  const NTSTATUS status =
      Uac1PublishFormats(UsbDescriptorView{FormatType, FormatType[0]}, FormatTag, Template->dwChannelMask, sink, rates);
  if (!NT_SUCCESS(status)) {
    HalTraceError("CHalUAC10::InsertWaveFormatToStream tag 0x%04X setting %u: 0x%08X", FormatTag, AlternateSetting,
                  status);
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Unit paths of the streams

// A stereo mix ends a capture path (it is the path's input then). A render path goes on
// through a unit of several inputs (a mixer, processing or extension unit) by the inputs that
// lead to the stream's terminal LinkId only: the others (a microphone a monitor mixes in) are
// no part of what the stream plays.
NTSTATUS CHalUAC10::BuildUnitGraph(CUSBStream* Stream, ULONG TerminalId, ULONG LinkId) {
  PAGED_CODE();
  const BOOLEAN render = Stream->GetType() == kEngineDirectionRender;
  IdRing ring;
  ring.Push(TerminalId);
  ULONG id = 0;
  NTSTATUS status = STATUS_SUCCESS;
  while (ring.Pop(&id)) {
    if (EngineHoldsUnit(Stream, id)) {
      continue;
    }
    UnitInterface* unit = nullptr;
    status = GetUnitById(id, &unit);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    status = Stream->InsertUnit(unit);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    ULONG sources[kSourceScratch] = {};
    ULONG count = kSourceScratch;
    unit->GetSourceId(&count, sources);
    const BOOLEAN mix = unit->GetUnitType() == kUnitStereoMix;
    if (mix && !render) {
      continue;
    }
    if (count > ring.Free()) {
      HalTraceError("CHalUAC10::BuildUnitGraph unit %u has %u sources, too wide", id, count);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (ULONG i = 0; i < count; ++i) {
      BOOLEAN leads = TRUE;
      if (mix && count > 1) {
        status = ReachesLink(sources[i], LinkId, &leads);
        if (!NT_SUCCESS(status)) {
          return status;
        }
      }
      if (leads) {
        ring.Push(sources[i]);
      }
    }
  }
  return status;
}

// Whether the path upstream of an output terminal reaches the stream's link.
NTSTATUS CHalUAC10::ReachesLink(ULONG TerminalId, ULONG LinkId, BOOLEAN* Reached) {
  PAGED_CODE();
  *Reached = FALSE;
  VisitedIds visited(GetUnitCount(), m_UnitTag);
  if (!visited.Ready()) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  IdRing ring;
  ring.Push(TerminalId);
  ULONG id = 0;
  while (ring.Pop(&id)) {
    if (id == LinkId) {
      *Reached = TRUE;
      return STATUS_SUCCESS;
    }
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(GetUnitById(id, &unit))) {
      return STATUS_SUCCESS;
    }
    if (!visited.Visit(id)) {
      continue;
    }
    ULONG sources[kSourceScratch] = {};
    ULONG count = kSourceScratch;
    unit->GetSourceId(&count, sources);
    for (ULONG i = 0; i < count; ++i) {
      if (!ring.Push(sources[i])) {
        return STATUS_INSUFFICIENT_RESOURCES;
      }
    }
  }
  return STATUS_SUCCESS;
}

// A render stream is bound to every output terminal whose path reaches its terminal. One that
// reaches none holds its terminal alone, a path to nowhere that TakeParsedInterface leaves out.
NTSTATUS CHalUAC10::BindStreamToTerminals(CUSBStream* Stream, ULONG LinkId) {
  PAGED_CODE();
  if (Stream->GetType() == kEngineDirectionCapture) {
    return BuildUnitGraph(Stream, LinkId, LinkId);
  }
  ULONG terminals[kMaxBoundTerminals] = {};
  ULONG terminalCount = 0;
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units->GetAt(LONG(i), &unit); ++i) {
    if (unit->GetUnitType() != kUnitOutputTerminal) {
      continue;
    }
    auto* terminal = QueryUnit<TerminalInterface>(unit, IID_TerminalInterface);
    if (terminal == nullptr) {
      continue;
    }
    ULONG index = 0;
    const NTSTATUS read = terminal->GetTerminalTypeCurrentValue(&index);
    terminal->Release();
    if (!NT_SUCCESS(read) || index == kTerminalStream) {
      continue;
    }
    if (terminalCount == kMaxBoundTerminals) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    terminals[terminalCount++] = unit->GetUnitId();
  }
  BOOLEAN bound = FALSE;
  for (ULONG i = 0; i < terminalCount; ++i) {
    BOOLEAN reached = FALSE;
    NTSTATUS status = ReachesLink(terminals[i], LinkId, &reached);
    if (!NT_SUCCESS(status)) {
      return status;
    }
    if (reached) {
      status = BuildUnitGraph(Stream, terminals[i], LinkId);
      if (!NT_SUCCESS(status)) {
        return status;
      }
      bound = TRUE;
    }
  }
  if (bound) {
    return STATUS_SUCCESS;
  }
  HalTraceError("CHalUAC10::BindStreamToTerminals terminal %u reaches no output terminal", LinkId);
  const NTSTATUS status = GetUnitById(LinkId, &unit);
  return NT_SUCCESS(status) ? Stream->InsertUnit(unit) : status;
}

NTSTATUS CHalUAC10::CreateSoftMuteUnit(ULONG Id, ULONG SourceId, ULONG Channels, CUSBStream* Stream) {
  PAGED_CODE();
  auto* mute = new (NonPagedPoolNx, m_UnitTag) CSoftwareMuteUnit(nullptr, Id);
  if (mute == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  mute->AddRef();
  NTSTATUS status = mute->Init(SourceId, Channels);
  if (NT_SUCCESS(status)) {
    status = InsertUnit(mute);
  }
  if (NT_SUCCESS(status)) {
    status = Stream->InsertUnit(mute);
  }
  mute->Release();
  return status;
}

NTSTATUS CHalUAC10::CreateSelectorUnit(ULONG Id, ULONG Count, const ULONG* Sources, CUSBStream* Stream) {
  PAGED_CODE();
  auto* selector = new (NonPagedPoolNx, m_UnitTag) CSelectorBaseUnit(nullptr, Id);
  if (selector == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  selector->AddRef();
  NTSTATUS status = selector->InitSourceIds(Count, Sources);
  if (NT_SUCCESS(status)) {
    status = InsertUnit(selector);
  }
  if (NT_SUCCESS(status)) {
    status = Stream->InsertUnit(selector);
  }
  selector->Release();
  return status;
}

// Makes NewSourceId the source of the stream's output terminal, through the descriptor unit
// whose chain ends in it.
NTSTATUS CHalUAC10::WireOutputTerminal(CUSBStream* Stream, ULONG NewSourceId) {
  PAGED_CODE();
  ULONG terminalId = 0;
  BOOLEAN found = FALSE;
  const ULONG count = Stream->GetUnitCount();
  for (ULONG i = 0; i < count && !found; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(Stream->GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitType() == kUnitOutputTerminal) {
      terminalId = unit->GetUnitId();
      found = TRUE;
    }
  }
  if (!found) {
    return STATUS_UNSUCCESSFUL;
  }
  CUSBUnit* descriptorUnit = nullptr;
  for (ListNode* position = m_UsbUnits->GetHeadPosition(); m_UsbUnits->GetNext(&position, &descriptorUnit);) {
    ULONG last = 0;
    if (descriptorUnit->GetUnitType() == kUac1OutputTerminal && NT_SUCCESS(descriptorUnit->GetSourceUnitId(&last)) &&
        last == terminalId) {
      return descriptorUnit->SetSourceUnitValue(1, &NewSourceId);
    }
  }
  return STATUS_UNSUCCESSFUL;
}

NTSTATUS CHalUAC10::FirstUnitOfTwo(CUSBStream* Stream, ULONG Type, ULONG OtherType, ULONG* Id) {
  PAGED_CODE();
  for (ULONG i = 0; i < 2; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(Stream->GetUnit(i, &unit)) && unit != nullptr &&
        (unit->GetUnitType() == Type || unit->GetUnitType() == OtherType)) {
      *Id = unit->GetUnitId();
      return STATUS_SUCCESS;
    }
  }
  HalTraceError("CHalUAC10::FirstUnitOfTwo the bare path holds no unit of type %u or %u", Type, OtherType);
  return STATUS_NOT_FOUND;
}

// A bare path's input: its input terminal, or the stereo mix a capture path starts at.
NTSTATUS CHalUAC10::CreateTopologyUnits(CUSBStream* Stream) {
  PAGED_CODE();
  ULONG source = 0;
  const NTSTATUS status = FirstUnitOfTwo(Stream, kUnitInputTerminal, kUnitStereoMix, &source);
  return NT_SUCCESS(status) ? CreateSoftwareUnits(Stream, source) : status;
}

NTSTATUS CHalUAC10::CreateSoftwareUnits(CUSBStream* Stream, ULONG SourceId) {
  PAGED_CODE();
  ULONG wired = GetUnitCount();
  NTSTATUS status = CreateSoftMuteUnit(wired, SourceId, 1, Stream);
  if (NT_SUCCESS(status) && Stream->GetType() == kEngineDirectionCapture && !RtlIsNtDdiVersionAvailable(kOsVista)) {
    const ULONG mute = wired;
    status = CreateSelectorUnit(mute + 1, 1, &mute, Stream);
    wired = mute + 1;
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  WireOutputTerminal(Stream, wired);
  return STATUS_SUCCESS;
}

void CHalUAC10::ShowStereoMixesAsInputTerminals(CUSBStream* Stream) {
  PAGED_CODE();
  const ULONG count = Stream->GetUnitCount();
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(Stream->GetUnit(i, &unit)) || unit == nullptr || unit->GetUnitType() != kUnitStereoMix) {
      continue;
    }
    if (auto* mode = QueryUnit<TerminalModeInterface>(unit, IID_TerminalModeInterface)) {
      mode->SetAsInputTerminal(TRUE);
      mode->Release();
    }
  }
}

BOOLEAN CHalUAC10::HasUnitOfType(CUSBStream* Stream, ULONG Type) {
  PAGED_CODE();
  const ULONG count = Stream->GetUnitCount();
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (NT_SUCCESS(Stream->GetUnit(i, &unit)) && unit != nullptr && unit->GetUnitType() == Type) {
      return TRUE;
    }
  }
  return FALSE;
}

// A capture path that reaches no input terminal starts at a mixer, processing or extension unit,
// which is then its input. A bare path (output terminal straight from input terminal) gets the
// HAL's software units; older systems also need a selector in front of a capture path's terminal.
NTSTATUS CHalUAC10::CompleteStreamPath(CUSBStream* Stream) {
  PAGED_CODE();
  if (Stream->GetType() == kEngineDirectionCapture && !HasUnitOfType(Stream, kUnitInputTerminal)) {
    ShowStereoMixesAsInputTerminals(Stream);
  }
  const ULONG count = Stream->GetUnitCount();
  if (count == 2) {
    return CreateTopologyUnits(Stream);
  }
  if (Stream->GetType() != kEngineDirectionCapture || RtlIsNtDdiVersionAvailable(kOsVista)) {
    return STATUS_SUCCESS;
  }
  ULONG terminals = 0;
  UnitInterface* firstOutput = nullptr;
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(Stream->GetUnit(i, &unit)) || unit == nullptr) {
      continue;
    }
    const ULONG type = unit->GetUnitType();
    if (type == kUnitSelector) {
      return STATUS_SUCCESS;
    }
    if (type == kUnitInputTerminal || type == kUnitOutputTerminal) {
      ++terminals;
    }
    if (type == kUnitOutputTerminal && firstOutput == nullptr) {
      firstOutput = unit;
    }
  }
  if (terminals != 2 || firstOutput == nullptr) {
    return STATUS_SUCCESS;
  }
  ULONG source = 0;
  ULONG one = 1;
  firstOutput->GetSourceId(&one, &source);
  const ULONG id = GetUnitCount();
  NTSTATUS status = CreateSelectorUnit(id, 1, &source, Stream);
  if (NT_SUCCESS(status)) {
    WireOutputTerminal(Stream, id);
  }
  return status;
}

void CHalUAC10::ConnectOutputPinTypeListeners() {
  PAGED_CODE();
  UnitInterface* unit = nullptr;
  for (ULONG i = 0; Units->GetAt(LONG(i), &unit); ++i) {
    if (unit->GetUnitType() != kUnitOutputPinType) {
      continue;
    }
    auto* pinType = QueryUnit<OutputPinTypeInterface>(unit, IID_OutputPinTypeInterface);
    if (pinType == nullptr) {
      continue;
    }
    ULONG index = 0;
    pinType->GetTerminalTypeCurrentValue(&index);
    VisitedIds visited(GetUnitCount(), m_UnitTag);
    ULONG id = 0;
    ULONG one = 1;
    BOOLEAN more = visited.Ready() && NT_SUCCESS(unit->GetSourceId(&one, &id)) && one == 1;
    while (more) {
      UnitInterface* source = nullptr;
      if (!NT_SUCCESS(GetUnitById(id, &source)) || !visited.Visit(id)) {
        break;
      }
      if (auto* listener = QueryUnit<TypeChangeInterface>(source, IID_TypeChangeInterface)) {
        listener->NotifyTypeChange(index, nullptr);
        pinType->AddTypeListener(listener);
        listener->Release();
      }
      one = 1;
      more = source->GetNumOfSourceId() == 1 && NT_SUCCESS(source->GetSourceId(&one, &id));
    }
    pinType->Release();
  }
}

// ---------------------------------------------------------------------------------------------
// Status changes

NTSTATUS CHalUAC10::NotifyHalListeners(ULONG UnitId) {
  PAGED_CODE();
  CUSBUnit* descriptorUnit = nullptr;
  NTSTATUS status = GetUsbUnitById(UnitId, &descriptorUnit);
  if (!NT_SUCCESS(status)) {
    HalTraceInfo("CHalUAC10::NotifyHalListeners no unit %u", UnitId);
    return status;
  }
  ULONG changed = 0;
  status = descriptorUnit->CheckUpdateUnit(0, 0, &changed);
  if (!NT_SUCCESS(status)) {
    HalTraceInfo("CHalUAC10::NotifyHalListeners unit %u: 0x%08X", UnitId, status);
    return status;
  }
  const ULONG type = descriptorUnit->GetUnitType();
  if (type == kUac1InputTerminal || type == kUac1OutputTerminal) {
    StreamEngineBaseInterface* engine = nullptr;
    for (ULONG i = 0; NT_SUCCESS(status) && StreamEngines->GetAt(LONG(i), &engine); ++i) {
      status = engine->UpdateMiniport(DeviceObject, nullptr, static_cast<AudioHalInterface*>(this));
    }
  } else {
    ULONG count = 0;
    descriptorUnit->GetSourceUnitCount(&count);
    for (ULONG i = 0; i < count; ++i) {
      UnitInterface* unit = nullptr;
      if (!NT_SUCCESS(descriptorUnit->GetSourceUnit(i, &unit)) || unit == nullptr || !NT_SUCCESS(unit->Update())) {
        continue;
      }
      HalNotifyMessage message = {1, 1, unit->GetUnitId(), 0, 0};
      if (HalCallbackObject != nullptr) {
        ExNotifyCallback(HalCallbackObject, &message, nullptr);
      }
    }
  }
  HalTraceInfo("CHalUAC10::NotifyHalListeners unit %u: 0x%08X", UnitId, status);
  return status;
}
