// 4M31 descriptor units; paged, PASSIVE_LEVEL.
#include "chips/4m31/USB4M31Units.h"

#include "common/PoolHelpers.h"
#include "common/PoolTag.h"
#include "interfaces/SettingsAccess.h"
#include "uac1/Uac1Jacks.h"
#include "uac1/Uac1Terminal_tables.h"
#include "common/HalTrace.h"
#include "uac1/Uac1UnitChildren.h"
#include "interfaces/UnitTypes.h"

namespace {

// Named here because the headset type feeds both kOutputTypes and k4M31ReportedTypes.
constexpr USHORT kUsbTerminalHeadset = 0x0402;

// Every CUSB4M31FeatureUnit is built from this one variant, allocated under kTagChip4M31.
const Uac1FeatureVariant k4M31Feature = {VolumeKind::Chip, FALSE, kTagChip4M31, TRUE};

// index, jacks, count
constexpr ChipJackSet kMicrophoneJacks[] = {{kTerminalMicrophone, kChipJackMicrophonePink, 1}};
// One set per output terminal-type index. JacksOf matches a terminal's listed index against Index,
// so an index missing here reports zero jacks and GetJackDescription refuses it.
constexpr ChipJackSet kOutputJacks[] = {
    {kTerminalSpeaker, kChipJackFrontGreen, 1},
    {kTerminalHeadphone, kChipJackFrontGreen, 1},
    {kTerminalHeadSet, kChipJackFrontGreen, 1},
};
// Input terminals pass this kind, so only the kTerminalMicrophone index they list at Init has a
// jack. SetCount 1 must equal the array's length.
const Chip4M31TerminalKind kMicrophone = {kMicrophoneJacks, 1};

// descriptor terminal type, terminal-type index
struct OutputTypeRow {
  USHORT Type;
  ULONG Index;
  // Init stores this flag, and AddUnitsAfterNodes then attaches the effect unit only when it is
  // TRUE. The headset row has none.
  BOOLEAN EffectUnit;
};
// descriptor type, terminal-type index, carries the effect unit
constexpr OutputTypeRow kOutputTypes[] = {
    {kUsbTerminalSpeaker, kTerminalSpeaker, TRUE},
    {kUsbTerminalHeadphones, kTerminalHeadphone, TRUE},
    {kUsbTerminalHeadset, kTerminalHeadSet, FALSE},
};

// Linear search in which the first row with the exact descriptor type wins. A type absent from the
// table, such as USB streaming, gives nullptr.
const OutputTypeRow* FindOutputType(USHORT TerminalType) {
  for (const OutputTypeRow& row : kOutputTypes) {
    if (row.Type == TerminalType) {
      return &row;
    }
  }
  return nullptr;
}

// The fixed jack fields: ConnectionType 1, GeoLocation 1.
constexpr ULONG kJackConnectionType = 1;
// Written into every record GetJackDescription builds, whatever the terminal.
constexpr ULONG kJackGeoLocation = 1;

}  // namespace

// SetCount 3 must equal the length of kOutputJacks, because JacksOf reads Sets up to SetCount.
const Chip4M31TerminalKind k4M31OutputJacks = {kOutputJacks, 3};
// AcceptsReportedType checks a device-reported type against this list alone, so it must keep pace
// with kOutputTypes.
const USHORT k4M31ReportedTypes[k4M31ReportedTypeCount] = {kUsbTerminalSpeaker, kUsbTerminalHeadphones,
                                                           kUsbTerminalHeadset};

// output terminal name, requests, output jacks, types the device may report
const Chip4M31TerminalNames k4M31TerminalNames = {"CUSB4M31OutputTerminal", Uac1VendorTerminalRequests(kTagChip4M31),
                                                  &k4M31OutputJacks,        k4M31ReportedTypes,
                                                  k4M31ReportedTypeCount,   FALSE};

// kTerminalTypeIndexCount is the not-found value that CreateControlUnit tests for. Headphones give
// kTerminalHeadphone; streaming gives the sentinel and is handed on to the class parser.
ULONG Chip4M31OutputTerminalIndex(USHORT TerminalType) {
  const OutputTypeRow* row = FindOutputType(TerminalType);
  return row != nullptr ? row->Index : kTerminalTypeIndexCount;
}

// Speaker and headphones give TRUE; headset and unknown types give FALSE.
BOOLEAN Chip4M31OutputTerminalHasEffect(USHORT TerminalType) {
  const OutputTypeRow* row = FindOutputType(TerminalType);
  return row != nullptr && row->EffectUnit;
}

CUSB4M31FeatureUnit::CUSB4M31FeatureUnit(PUNKNOWN Outer, ULONG UnitId)
    : CUSB10FeatureUnit(Outer, UnitId, k4M31Feature) {}

// --- the terminals' own type list ---

NTSTATUS Chip4M31TerminalTypes::Append(ULONG Index) {
  // The list holds at most kCapacity (4) indexes. A fifth Append fails with nothing changed, which
  // ends AdoptListedTypes' loop early.
  if (m_Count == kCapacity) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Indexes[m_Count++] = Index;
  return STATUS_SUCCESS;
}

// m_Current is 0 until SetCurrent or Select runs, even while the list is empty.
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
  // Copies exactly m_Count ULONGs, so Indexes must hold as many as GetCount reports. An empty list
  // copies nothing.
  RtlCopyMemory(Indexes, m_Indexes, SIZE_T(m_Count) * sizeof(ULONG));
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::Select(ULONG Index, PDEVICE_OBJECT Device, ULONG UnitId) {
  PAGED_CODE();
  // Only an index already in the list is accepted. For example, Select(kTerminalHeadSet) on a
  // terminal listing only kTerminalSpeaker returns STATUS_UNSUCCESSFUL and leaves m_Current as it
  // was.
  for (ULONG i = 0; i < m_Count; ++i) {
    if (m_Indexes[i] == Index) {
      m_Current = Index;
      ULONG stored = Index;
      // The stored value is keyed by this terminal's unit id.
      Uac1AccessUacUnitValue(Device, kSettingsWrite, UnitId, &stored);
      return STATUS_SUCCESS;
    }
  }
  return STATUS_UNSUCCESSFUL;
}

// Maps a list position, not an index, to its jack set. Entry 0 of a terminal listing
// kTerminalHeadphone finds that set; an Entry at or past m_Count, or an index with no set, gives
// nullptr.
const ChipJackSet* Chip4M31TerminalTypes::JacksOf(ULONG Entry) const {
  if (Entry >= m_Count) {
    return nullptr;
  }
  for (ULONG i = 0; i < m_Kind.SetCount; ++i) {
    if (m_Kind.Sets[i].Index == m_Indexes[Entry]) {
      return &m_Kind.Sets[i];
    }
  }
  return nullptr;
}

NTSTATUS Chip4M31TerminalTypes::GetJackCount(ULONG* Count, ULONG Entry) const {
  if (Count == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // An entry with no jack set counts zero jacks and still succeeds.
  const ChipJackSet* jacks = JacksOf(Entry);
  *Count = jacks != nullptr ? jacks->Count : 0;
  return STATUS_SUCCESS;
}

NTSTATUS Chip4M31TerminalTypes::GetJackDescription(ULONG Size, JackDescriptionRecord* Records, ULONG Entry,
                                                   PDEVICE_OBJECT Device) const {
  PAGED_CODE();
  const ChipJackSet* jacks = JacksOf(Entry);
  // A missing jack set is an invalid parameter here, unlike GetJackCount, which reports zero.
  if (Records == nullptr || Size == 0 || jacks == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Widened to 64 bits so the product cannot wrap. With one jack per set, Size must be at least
  // sizeof(JackDescriptionRecord).
  if (ULONGLONG(Size) < ULONGLONG(jacks->Count) * sizeof(JackDescriptionRecord)) {
    return STATUS_BUFFER_TOO_SMALL;
  }
  const BOOLEAN forced = Uac1ReadSettingsDword(Device, kUac1SetJackConnect) != 0;
  // All records of one call share a single connected state. For a terminal listing speaker and
  // headphones with speaker current, the headphone entry reports unplugged unless SetJackConnect
  // is non-zero.
  const ULONG connected = forced || m_Current == jacks->Index ? 1 : 0;
  for (ULONG i = 0; i < jacks->Count; ++i) {
    JackDescriptionRecord jack = {};
    jack.ChannelMapping = jacks->Jacks[i].ChannelMapping;
    jack.Color = jacks->Jacks[i].Color;
    jack.ConnectionType = kJackConnectionType;
    jack.GeoLocation = kJackGeoLocation;
    jack.IsConnected = connected;
    Records[i] = jack;
  }
  return STATUS_SUCCESS;
}

// --- microphone input terminal ---

Chip4M31InputTerminalCore::Chip4M31InputTerminalCore(PUNKNOWN Outer, ULONG UnitId, const Chip4M31TerminalNames& Names)
    : Chip4M31Terminal(kMicrophone, Outer, UnitId, Names.Requests), m_Names(Names) {}

NTSTATUS Chip4M31InputTerminalCore::Init(const UCHAR* Descriptor, CAudioHal* Hal) {
  PAGED_CODE();
  // The microphone index is listed and made current before the class Init runs. A failed Append
  // skips the class Init entirely.
  NTSTATUS status = m_Types.Append(kTerminalMicrophone);
  if (NT_SUCCESS(status)) {
    m_Types.SetCurrent(kTerminalMicrophone);
    status = CUSB10InputTerminalUnit::Init(Descriptor, Hal);
  }
  return status;
}

NTSTATUS Chip4M31InputTerminalCore::InitJacks(CAudioHal* Hal, ULONG) {
  PAGED_CODE();
  PVOID usb = nullptr;
  if (!NT_SUCCESS(Hal->QueryInterface(IID_UsbDeviceInterface, &usb))) {
    // Without the USB device interface, the jack read is skipped and Init still succeeds with no
    // device jack records.
    return STATUS_SUCCESS;
  }
  BOOLEAN answered = FALSE;
  const NTSTATUS status = Uac1ReadJackRecords(static_cast<UsbDeviceInterface*>(usb), m_Requests, m_UnitId, &answered,
                                              &m_JackCount, &m_Jacks);
  // The reference QueryInterface took is released whatever the read returned.
  static_cast<UsbDeviceInterface*>(usb)->Release();
  // On a failed read, or when the device does not answer, any records already read are freed and
  // the count is reset, so the terminal reports no device jacks.
  if (!NT_SUCCESS(status) || !answered) {
    FreeTaggedPool(m_Jacks);
    m_Jacks = nullptr;
    m_JackCount = 0;
  }
  // Only a device that answered, on a chip whose names set JackReadFailureFails, passes the read
  // status on. The 4M31's names set it FALSE, so its microphone always gets success here.
  return answered && m_Names.JackReadFailureFails ? status : STATUS_SUCCESS;
}

// --- speaker, headphone and headset output terminals ---

Chip4M31OutputTerminalCore::Chip4M31OutputTerminalCore(PUNKNOWN Outer, ULONG UnitId, const Chip4M31TerminalNames& Names)
    : Chip4M31Terminal(*Names.OutputJacks, Outer, UnitId, Names.Requests, BOOLEAN(FALSE)), m_Names(Names) {}

NTSTATUS Chip4M31OutputTerminalCore::Init(const UCHAR* Descriptor, CAudioHal* Hal, ULONG Index, BOOLEAN EffectUnit) {
  PAGED_CODE();
  // Checked before anything changes, so a refused call leaves m_EffectUnit and the list as they
  // were.
  if (Descriptor == nullptr || Hal == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // Kept even when Append or the class Init then fails.
  m_EffectUnit = EffectUnit;
  const NTSTATUS status = m_Types.Append(Index);
  return NT_SUCCESS(status) ? CUSB10OutputTerminalUnit::Init(Descriptor, Hal) : status;
}

NTSTATUS Chip4M31OutputTerminalCore::AddUnitsAfterNodes(CAudioHal* Hal) {
  PAGED_CODE();
  // Headset terminals, whose row carries no effect unit, add nothing.
  if (!m_EffectUnit) {
    return STATUS_SUCCESS;
  }
  // The unit's id is the HAL's unit count at this point, making it the next unit. It is allocated
  // with the chip's request tag.
  return AttachOptionalChipEffectUnit(
      this, Hal, new (NonPagedPoolNx, m_Names.Requests.Tag) CUSB4M31EffectUnit(nullptr, Hal->GetUnitCount()),
      static_cast<TerminalInterface*>(this), kChipEffectControl, m_Names.Output);
}

BOOLEAN Chip4M31OutputTerminalCore::AcceptsReportedType(USHORT Type) const {
  // A reported-type count of 0 refuses every type.
  for (ULONG i = 0; i < m_Names.ReportedTypeCount; ++i) {
    if (m_Names.ReportedTypes[i] == Type) {
      return TRUE;
    }
  }
  return FALSE;
}
