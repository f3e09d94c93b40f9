// 4M31 descriptor units; paged, PASSIVE_LEVEL.
#include "USB4M31Units.h"

#include "PoolHelpers.h"
#include "PoolTag.h"
#include "SettingsAccess.h"
#include "Uac1Jacks.h"
#include "Uac1Terminal_tables.h"
#include "Uac1Trace.h"
#include "Uac1UnitChildren.h"
#include "UnitTypes.h"

namespace {

constexpr USHORT kUsbTerminalMicrophone = 0x0201;
constexpr USHORT kUsbTerminalHeadset = 0x0402;

const Uac1FeatureVariant k4M31Feature = {VolumeKind::Chip, FALSE, kTagChip4M31};
constexpr UacTerminalRequests k4M31TerminalRequests = Uac1VendorTerminalRequests(kTagChip4M31);

constexpr ULONG kMicrophoneJacks[] = {kTerminalMicrophone};
constexpr ULONG kOutputJacks[] = {kTerminalSpeaker, kTerminalHeadphone, kTerminalHeadSet};
// colour, indexes with a jack
const Chip4M31TerminalKind kMicrophone = {0xFF0080, kMicrophoneJacks, 1};
const Chip4M31TerminalKind kOutput = {0x00FF00, kOutputJacks, 3};

// descriptor terminal type, terminal-type index
struct OutputTypeRow {
  USHORT Type;
  ULONG Index;
  BOOLEAN EffectUnit;
};
// descriptor type, terminal-type index, carries the effect unit
constexpr OutputTypeRow kOutputTypes[] = {
    {kUsbTerminalSpeaker, kTerminalSpeaker, TRUE},
    {kUsbTerminalHeadphones, kTerminalHeadphone, TRUE},
    {kUsbTerminalHeadset, kTerminalHeadSet, FALSE},
};

const OutputTypeRow* FindOutputType(USHORT TerminalType) {
  for (const OutputTypeRow& row : kOutputTypes) {
    if (row.Type == TerminalType) {
      return &row;
    }
  }
  return nullptr;
}

// The switch the chip effect unit stands for.
constexpr ULONG kEffectControl = 140;

// The fixed jack fields: ChannelMapping 3, ConnectionType 1, GeoLocation 1.
constexpr ULONG kJackChannelMapping = 3;
constexpr ULONG kJackConnectionType = 1;
constexpr ULONG kJackGeoLocation = 1;

}  // namespace

ULONG Chip4M31OutputTerminalIndex(USHORT TerminalType) {
  const OutputTypeRow* row = FindOutputType(TerminalType);
  return row != nullptr ? row->Index : kTerminalTypeIndexCount;
}

BOOLEAN Chip4M31OutputTerminalHasEffect(USHORT TerminalType) {
  const OutputTypeRow* row = FindOutputType(TerminalType);
  return row != nullptr && row->EffectUnit;
}

CUSB4M31FeatureUnit::CUSB4M31FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10FeatureUnit(Outer, UnitId, k4M31Feature) {}

// --- the terminals' own type list ---

NTSTATUS Chip4M31TerminalTypes::Append(ULONG Index) {
  if (m_Count == kCapacity) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Indexes[m_Count++] = Index;
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::GetCurrent(ULONG* Index) const {
  if (Index == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Index = m_Current;
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::GetCount(ULONG* Count) const {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = m_Count;
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::GetArray(ULONG* Indexes) const {
  if (Indexes == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  RtlCopyMemory(Indexes, m_Indexes, SIZE_T(m_Count) * sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::Select(ULONG Index, PDEVICE_OBJECT Device, ULONG UnitId) {
  PAGED_CODE();
  for (ULONG i = 0; i < m_Count; ++i) {
    if (m_Indexes[i] == Index) {
      m_Current = Index;
      ULONG stored = Index;
      Uac1AccessUacUnitValue(Device, kSettingsWrite, UnitId, &stored);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

BOOLEAN Chip4M31TerminalTypes::HasJack(ULONG Entry) const {
  if (Entry >= m_Count) {
    return FALSE;
  }
  for (ULONG i = 0; i < m_Kind.JackIndexCount; ++i) {
    if (m_Kind.JackIndexes[i] == m_Indexes[Entry]) {
      return TRUE;
    }
  }
  return FALSE;
}

NTSTATUS Chip4M31TerminalTypes::GetJackCount(ULONG* Count, ULONG Entry) const {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *Count = HasJack(Entry) ? 1 : 0;
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::GetJackDescription(ULONG Size, JackDescriptionRecord* Record, ULONG Entry,
                                                   PDEVICE_OBJECT Device) const {
  PAGED_CODE();
  if (Record == nullptr || Size == 0 || !HasJack(Entry)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (Size < sizeof(JackDescriptionRecord)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  JackDescriptionRecord jack = {};
  jack.ChannelMapping = kJackChannelMapping;
  jack.Color = m_Kind.Color;
  jack.ConnectionType = kJackConnectionType;
  jack.GeoLocation = kJackGeoLocation;
  const BOOLEAN forced = Uac1ReadSettingsDword(Device, kUac1SetJackConnect) != 0;
  jack.IsConnected = forced || m_Current == m_Indexes[Entry] ? 1 : 0;
  *Record = jack;
  return STATUS_SUCCESS;
}

// --- microphone input terminal ---

CUSB4M31InputTerminal::CUSB4M31InputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : CUSB4M31InputTerminal(Outer, UnitId, k4M31TerminalRequests) {}

CUSB4M31InputTerminal::CUSB4M31InputTerminal(PUNKNOWN Outer, ULONG UnitId, const UacTerminalRequests& Requests)
    : Chip4M31Terminal(kMicrophone, Outer, UnitId, Requests) {}

NTSTATUS CUSB4M31InputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  NTSTATUS status = m_Types.Append(kTerminalMicrophone);
  if (NT_SUCCESS(status)) {
    m_Types.SetCurrent(kTerminalMicrophone);
    status = CUSB10InputTerminalUnit::Init(Descriptor, Hal);
  }
  return status;
}

NTSTATUS CUSB4M31InputTerminal::InitJacks(CAudioHal* Hal, ULONG) {
  PAGED_CODE();
  PVOID usb = nullptr;
  if (!NT_SUCCESS(Hal->QueryInterface(IID_UsbDeviceInterface, &usb))) {
    return STATUS_SUCCESS;
  }
  BOOLEAN answered = FALSE;
  const NTSTATUS status = Uac1ReadJackRecords(static_cast<UsbDeviceInterface*>(usb), m_Requests, m_UnitId, &answered,
                                              &m_JackCount, &m_Jacks);
  static_cast<UsbDeviceInterface*>(usb)->Release();
  if (!NT_SUCCESS(status) || !answered) {
    FreeTaggedPool(m_Jacks);
    m_Jacks = nullptr;
    m_JackCount = 0;
  }
  return STATUS_SUCCESS;
}

// --- speaker, headphone and headset output terminals ---

CUSB4M31OutputTerminal::CUSB4M31OutputTerminal(PUNKNOWN Outer, ULONG UnitId)
    : CUSB4M31OutputTerminal(kOutput, Outer, UnitId, k4M31TerminalRequests, kTagChip4M31) {}

CUSB4M31OutputTerminal::CUSB4M31OutputTerminal(const Chip4M31TerminalKind& Kind, PUNKNOWN Outer, ULONG UnitId,
                                               const UacTerminalRequests& Requests, ULONG Tag)
    : Chip4M31Terminal(Kind, Outer, UnitId, Requests, BOOLEAN(FALSE)), m_Tag(Tag) {}

NTSTATUS CUSB4M31OutputTerminal::Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit) {
  PAGED_CODE();
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_EffectUnit = EffectUnit;
  const NTSTATUS status = m_Types.Append(Index);
  return NT_SUCCESS(status) ? CUSB10OutputTerminalUnit::Init(Descriptor, Hal) : status;
}

NTSTATUS CUSB4M31OutputTerminal::AddUnitsAfterNodes(CAudioHal* Hal) {
  PAGED_CODE();
  if (!m_EffectUnit) {
    return STATUS_SUCCESS;
  }
  auto* unit = new (NonPagedPoolNx, m_Tag) CUSB4M31EffectUnit(nullptr, Hal->GetUnitCount());
  if (unit == nullptr) {
    Uac1TraceInfo("CUSB4M31OutputTerminal::AddUnitsAfterNodes unit %u goes without its effect unit", m_UnitId);
    return STATUS_SUCCESS;
  }
  const PDEVICE_OBJECT device = Hal->GetDeviceObject();
  IUnknown* owner = static_cast<TerminalInterface*>(this);
  return AttachChildUnit(this, Hal, unit,
                         [&](CUSB4M31EffectUnit* effect) { return effect->Init(owner, kEffectControl, device); });
}

BOOLEAN CUSB4M31OutputTerminal::AcceptsReportedType(USHORT Type) const {
  return Chip4M31OutputTerminalIndex(Type) != kTerminalTypeIndexCount;
}
