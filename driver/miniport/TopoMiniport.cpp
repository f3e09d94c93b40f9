/*
 * Builds the topology filter of the miniport from the units the adapter's HAL reports and keeps it
 * up to date with control-change events. Init queries the HAL, collects terminal units as pins and
 * other non-clock units as nodes, then builds the pin, node and connection descriptors that
 * GetDescription hands to PortCls. Connections come from walking each output terminal's source ids
 * back through the nodes. Pin and node indices are the positions in m_Terminals and m_NodeEntries,
 * which ResolveConnection, FindNode, FindPin and the event code all rely on. After Init, HAL
 * notifications naming a node's unit id raise a node event through IPortEvents.
 */
#include "miniport/TopoMiniport.h"

#include "miniport/MiniportHelpers.h"
#include "miniport/PinNameLookup.h"
#include "miniport/topo_tables.h"

using namespace miniport;

namespace {

// Copied into a zeroed heap buffer by Init so GetSubdeviceName returns memory owned by the object.
constexpr WCHAR kSubdeviceName[] = u"Kestrel";
// 102 bytes is 51 WCHARs; Init copies at most 100 bytes, so the last WCHAR stays zero from the
// zeroed allocation.
constexpr ULONG kNameBufferBytes = 102;
// Default terminal type in BuildTopologyPins when a unit has no TerminalInterface;
// SetPinCategoryAndName rejects any index at or above kTerminalTypeIndexCount.
constexpr ULONG kNoTerminalType = 16;

// Values compared against UnitInterface::GetUnitType; terminals become pins, clocks are dropped
// and any other type becomes a node.
enum UnitType : ULONG { kInputTerminal = 0, kOutputTerminal = 1, kClock = 12 };

bool IsTerminal(ULONG type) { return type == kInputTerminal || type == kOutputTerminal; }

}  // namespace

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outerUnknown, POOL_TYPE poolType) {
  PAGED_CODE();
  return CreateMiniport<CTopoMiniport, IMiniportTopology>(unknown, poolType, kTagTopology, outerUnknown);
}

CTopoMiniport::CTopoMiniport(PUNKNOWN outerUnknown) : CUnknown(outerUnknown) {
  for (ULONG i = 0; i < kTerminalTypeIndexCount; ++i) {
    // Each terminal type index owns one slot, so every pin of that type points at the same
    // Category and Name storage, which lives as long as the miniport.
    m_PinNames[i] = {topo::kPinCategories[i], {}};
  }
}

// The HAL callback is unregistered first, before the port events and unit entries that
// OnHalNotification reads are released.
CTopoMiniport::~CTopoMiniport() {
  PAGED_CODE();
  if (m_Hal != nullptr && m_HalCallbackRegistration != nullptr) {
    m_Hal->UnregisterHalCallback(m_HalCallbackRegistration);
    m_HalCallbackRegistration = nullptr;
  }
  ReleaseAndClear(m_Port);
  ReleaseAndClear(m_PortEvents);
  FreeDescription();
  FreeAndClear(m_ConnectionList);
  m_ConnectionCount = 0;
  // Terminals and node entries each hold a reference on their unit taken during collection;
  // ReleaseEntries drops them and zeroes the counts.
  ReleaseEntries(m_NodeEntries, m_NodeCount);
  ReleaseEntries(m_Terminals, m_PinCount);
  FreeAndClear(m_SubdeviceName);
  ReleaseAndClear(m_Hal);
}

STDMETHODIMP_(NTSTATUS) CTopoMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object) {
  PAGED_CODE();
  if (object == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  // IUnknown, IMiniport and IMiniportTopology all return the IMiniportTopology base, which
  // FromRequest and ControlChangeEventHandler depend on when casting MajorTarget back.
  if (IsEqualGUIDAligned(iid, IID_IUnknown) || IsEqualGUIDAligned(iid, IID_IMiniport) ||
      IsEqualGUIDAligned(iid, IID_IMiniportTopology)) {
    *object = static_cast<IMiniportTopology*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_SubdeviceInterface)) {
    *object = static_cast<SubdeviceInterface*>(this);
  } else if (IsEqualGUIDAligned(iid, IID_IPowerNotify)) {
    *object = static_cast<IPowerNotify*>(this);
  } else {
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
  }
  static_cast<PUNKNOWN>(*object)->AddRef();
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoMiniport::GetDescription(PPCFILTER_DESCRIPTOR* description) {
  PAGED_CODE();
  if (description == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  *description = m_FilterDescription;
  // After a failed Init the description is null, so the caller gets a null pointer together with a
  // configuration error.
  return m_FilterDescription != nullptr ? STATUS_SUCCESS : STATUS_DEVICE_CONFIGURATION_ERROR;
}

STDMETHODIMP_(NTSTATUS) CTopoMiniport::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) {
  PAGED_CODE();
  return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CTopoMiniport::Init(PUNKNOWN unknownAdapter, PRESOURCELIST, PPORTTOPOLOGY port) {
  PAGED_CODE();
  if (port == nullptr || unknownAdapter == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  m_Port = port;
  m_Port->AddRef();

  // Each step needs the previous one: collection reads m_Hal, the description uses the pin and
  // node counts, and the HAL callback is registered last so notifications only arrive once
  // m_PortEvents is set.
  NTSTATUS status = unknownAdapter->QueryInterface(IID_AudioHalInterface, reinterpret_cast<PVOID*>(&m_Hal));
  if (NT_SUCCESS(status)) {
    status = CollectTerminals();
  }
  if (NT_SUCCESS(status)) {
    status = CollectNodes();
  }
  if (NT_SUCCESS(status)) {
    status = BuildTopologyDescription();
  }
  if (NT_SUCCESS(status)) {
    m_SubdeviceName = AllocateZeroed<WCHAR>(PagedPool, kNameBufferBytes / sizeof(WCHAR), kTagTopology);
    status = m_SubdeviceName != nullptr ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
  }
  if (NT_SUCCESS(status)) {
    RtlStringCbCopyW(m_SubdeviceName, kNameBufferBytes - sizeof(WCHAR), kSubdeviceName);
    status = m_Port->QueryInterface(IID_IPortEvents, reinterpret_cast<PVOID*>(&m_PortEvents));
  }
  if (NT_SUCCESS(status)) {
    status = m_Hal->RegisterHalCallback(OnHalNotification, this, &m_HalCallbackRegistration);
  }
  // m_Terminals and m_NodeEntries are not released here; the destructor releases them.
  if (!NT_SUCCESS(status)) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "CTopoMiniport::Init failed 0x%08X", status);
    m_HalCallbackRegistration = nullptr;
    FreeDescription();
    FreeAndClear(m_SubdeviceName);
    ReleaseAndClear(m_Hal);
    ReleaseAndClear(m_PortEvents);
    ReleaseAndClear(m_Port);
  }
  return status;
}

// Streaming terminals first (in reverse order of discovery), then the others in HAL order.
NTSTATUS CTopoMiniport::CollectTerminals() {
  PAGED_CODE();
  const ULONG unitCount = m_Hal->GetUnitCount();
  if (unitCount == 0) {
    return STATUS_SUCCESS;
  }
  m_Terminals = AllocateZeroed<TopoEntry>(PagedPool, unitCount, kTagTopology);
  if (m_Terminals == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < unitCount; ++i) {
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(m_Hal->GetUnit(i, &unit)) || unit == nullptr || !IsTerminal(unit->GetUnitType())) {
      continue;
    }
    TerminalInterface* terminal = nullptr;
    if (!NT_SUCCESS(unit->QueryInterface(IID_TerminalInterface, reinterpret_cast<PVOID*>(&terminal)))) {
      continue;
    }
    ULONG typeIndex = 0;
    terminal->GetTerminalTypeCurrentValue(&typeIndex);
    terminal->Release();

    unit->AddRef();
    if (typeIndex == 0) {
      // A type index 0 terminal is pushed to the front. For units A (type 0), B (type 3), C (type
      // 0) the result is C, A, B. The move never overruns because m_PinCount is at most i, which
      // is below unitCount.
      RtlMoveMemory(m_Terminals + 1, m_Terminals, m_PinCount * sizeof(TopoEntry));
      m_Terminals[0] = {unit, 0};
    } else {
      m_Terminals[m_PinCount] = {unit, 0};
    }
    ++m_PinCount;
  }
  return STATUS_SUCCESS;
}

// Every unit but terminals and clocks, in reverse HAL order.
NTSTATUS CTopoMiniport::CollectNodes() {
  PAGED_CODE();
  const ULONG unitCount = m_Hal->GetUnitCount();
  if (unitCount == 0) {
    return STATUS_SUCCESS;
  }
  m_NodeEntries = AllocateZeroed<TopoEntry>(PagedPool, unitCount, kTagTopology);
  if (m_NodeEntries == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // Counting down from unitCount with i-- > 0 visits unitCount-1 to 0 without unsigned wrap, and a
  // unit count of 0 is already returned above.
  for (ULONG i = unitCount; i-- > 0;) {
    UnitInterface* unit = nullptr;
    if (!NT_SUCCESS(m_Hal->GetUnit(i, &unit)) || unit == nullptr) {
      continue;
    }
    const ULONG type = unit->GetUnitType();
    if (IsTerminal(type) || type == kClock) {
      continue;
    }
    unit->AddRef();
    m_NodeEntries[m_NodeCount++] = {unit, 0};
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTopoMiniport::BuildTopologyDescription() {
  PAGED_CODE();
  static const GUID kCategories[] = {KSCATEGORY_AUDIO, KSCATEGORY_TOPOLOGY, EnumerationInterfaceClass};

  m_FilterDescription = AllocateZeroed<PCFILTER_DESCRIPTOR>(PagedPool, 1, kTagTopology);
  if (m_FilterDescription == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_FilterDescription->Version = 0;
  m_FilterDescription->AutomationTable = &topo::FilterAutomation;

  NTSTATUS status = BuildTopologyPins();
  if (NT_SUCCESS(status)) {
    status = BuildTopologyNodes();
  }
  if (NT_SUCCESS(status)) {
    status = BuildTopologyConnections();
  }
  if (!NT_SUCCESS(status)) {
    return status;
  }
  m_FilterDescription->PinSize = sizeof(PCPIN_DESCRIPTOR);
  m_FilterDescription->PinCount = m_PinCount;
  m_FilterDescription->Pins = m_Pins;
  m_FilterDescription->NodeSize = sizeof(PCNODE_DESCRIPTOR);
  m_FilterDescription->NodeCount = m_NodeCount;
  m_FilterDescription->Nodes = m_Nodes;
  m_FilterDescription->ConnectionCount = m_ConnectionCount;
  m_FilterDescription->Connections = m_Connections;
  m_FilterDescription->CategoryCount = ARRAYSIZE(kCategories);
  m_FilterDescription->Categories = kCategories;
  return STATUS_SUCCESS;
}

NTSTATUS CTopoMiniport::BuildTopologyPins() {
  PAGED_CODE();
  // A filter with no terminal pins fails Init here.
  if (m_PinCount == 0) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  m_Pins = AllocateZeroed<PCPIN_DESCRIPTOR>(PagedPool, m_PinCount, kTagTopology);
  if (m_Pins == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < m_PinCount; ++i) {
    TopoEntry& entry = m_Terminals[i];
    // The pin index is the entry's position, used later as the PCFILTER_NODE pin number in
    // connections and by ResolveConnection.
    entry.Index = i;
    KSPIN_DESCRIPTOR& pin = m_Pins[i].KsPinDescriptor;
    pin.DataRangesCount = 1;
    pin.DataRanges = topo::kAnalogRanges;
    // Output terminals get DATAFLOW_OUT and every other terminal DATAFLOW_IN; with no
    // communication and one analog range each pin is a non-streaming endpoint.
    pin.DataFlow = entry.Unit->GetUnitType() == kOutputTerminal ? KSPIN_DATAFLOW_OUT : KSPIN_DATAFLOW_IN;
    pin.Communication = KSPIN_COMMUNICATION_NONE;

    ULONG typeIndex = kNoTerminalType;
    TerminalInterface* terminal = nullptr;
    if (NT_SUCCESS(entry.Unit->QueryInterface(IID_TerminalInterface, reinterpret_cast<PVOID*>(&terminal)))) {
      terminal->GetTerminalTypeCurrentValue(&typeIndex);
      terminal->Release();
    }
    // A failed name lookup for any pin fails the whole description.
    const NTSTATUS status = SetPinCategoryAndName(typeIndex, &pin);
    if (!NT_SUCCESS(status)) {
      return status;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTopoMiniport::SetPinCategoryAndName(ULONG terminalTypeIndex, PKSPIN_DESCRIPTOR pin) {
  PAGED_CODE();
  if (terminalTypeIndex >= kTerminalTypeIndexCount) {
    return STATUS_INVALID_PARAMETER;
  }
  PinNameSlot& slot = m_PinNames[terminalTypeIndex];
  pin->Category = slot.Category;
  pin->Name = nullptr;
  BOOLEAN named = FALSE;
  // Looking the name up into the slot keeps pin->Name valid after return; pin->Name is set only
  // when the lookup succeeded and reported a name.
  const NTSTATUS status = LookupPinNameGuid(m_Hal->GetDeviceObject(), terminalTypeIndex, &slot.Name, &named);
  if (NT_SUCCESS(status) && named) {
    pin->Name = &slot.Name;
  }
  return status;
}

NTSTATUS CTopoMiniport::BuildTopologyNodes() {
  PAGED_CODE();
  if (m_NodeCount == 0) {
    return STATUS_SUCCESS;
  }
  m_Nodes = AllocateZeroed<PCNODE_DESCRIPTOR>(PagedPool, m_NodeCount, kTagTopology);
  if (m_Nodes == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  for (ULONG i = 0; i < m_NodeCount; ++i) {
    TopoEntry& entry = m_NodeEntries[i];
    entry.Index = i;
    const ULONG type = entry.Unit->GetUnitType();
    // A node's descriptor row is chosen by both unit type and source count; a unit with no
    // matching row fails Init.
    const topo::NodeRow* row = topo::FindNodeRow(type, entry.Unit->GetNumOfSourceId());
    if (row == nullptr) {
      MINIPORT_TRACE(TRACE_LEVEL_ERROR, "CTopoMiniport::BuildTopologyNodes no node for unit type %u", type);
      return STATUS_INVALID_PARAMETER;
    }
    PCNODE_DESCRIPTOR& node = m_Nodes[i];
    node.Flags = 0;
    node.AutomationTable = row->Automation;
    node.Type = row->Type;
    node.Name = row->Name;
    if (row->NameSource == topo::NodeName::DevSpecificUnit) {
      DevSpecificInterface* unit = nullptr;
      NTSTATUS status = entry.Unit->QueryInterface(IID_DevSpecificInterface, reinterpret_cast<PVOID*>(&unit));
      if (!NT_SUCCESS(status)) {
        return status;
      }
      // The GUID goes into a member so node.Name stays valid; every node of this kind points at
      // the same member.
      unit->GetNodeGuid(&m_Type25NodeName);
      unit->Release();
      node.Name = &m_Type25NodeName;
    } else if (row->NameSource == topo::NodeName::Type26Unit) {
      Type26ControlInterface* unit = nullptr;
      NTSTATUS status = entry.Unit->QueryInterface(IID_Type26ControlInterface, reinterpret_cast<PVOID*>(&unit));
      if (!NT_SUCCESS(status)) {
        return status;
      }
      unit->GetNodeGuid(&m_Type26NodeName);
      unit->Release();
      node.Name = &m_Type26NodeName;
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTopoMiniport::BuildTopologyConnections() {
  PAGED_CODE();
  // One flag per node: a node that is being walked or has been walked is not walked again,
  // so a cyclic unit graph cannot recurse without bound.
  BOOLEAN* walked = m_NodeCount != 0 ? AllocateZeroed<BOOLEAN>(PagedPool, m_NodeCount, kTagTopology) : nullptr;
  // When there are no nodes walked stays null, which is never read because FindNodeByUnitId then
  // always returns null.
  if (m_NodeCount != 0 && walked == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  NTSTATUS status = STATUS_SUCCESS;
  bool anyOutput = false;
  for (ULONG i = 0; i < m_PinCount && NT_SUCCESS(status); ++i) {
    const TopoEntry& terminal = m_Terminals[i];
    if (terminal.Unit->GetUnitType() != kOutputTerminal) {
      continue;
    }
    anyOutput = true;
    ULONG count = 1;
    ULONG sourceId = 0;
    // An output terminal has one source; count is passed in as the capacity of sourceId, and a
    // terminal with none fails the build.
    if (!NT_SUCCESS(terminal.Unit->GetSourceId(&count, &sourceId)) || count == 0) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    if (const TopoEntry* node = FindNodeByUnitId(sourceId)) {
      if (!walked[node->Index]) {
        status = WalkNode(*node, walked);
      }
      if (NT_SUCCESS(status)) {
        // Node output pin 0 feeds the output terminal's pin. A terminal fed directly by another
        // terminal gets a filter-pin-to-filter-pin connection.
        status = AddConnection(node->Index, 0, PCFILTER_NODE, terminal.Index);
      }
    } else if (const TopoEntry* source = FindTerminalByUnitId(sourceId)) {
      status = AddConnection(PCFILTER_NODE, source->Index, PCFILTER_NODE, terminal.Index);
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  FreeAndClear(walked);
  // A topology with no output terminal is rejected, even when every other step succeeded.
  if (NT_SUCCESS(status) && !anyOutput) {
    status = STATUS_UNSUCCESSFUL;
  }
  if (!NT_SUCCESS(status)) {
    MINIPORT_TRACE(TRACE_LEVEL_ERROR, "CTopoMiniport::BuildTopologyConnections failed 0x%08X", status);
    return status;
  }
  if (m_ConnectionCount != 0) {
    m_Connections = AllocateZeroed<PCCONNECTION_DESCRIPTOR>(PagedPool, m_ConnectionCount, kTagTopology);
    if (m_Connections == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // The list is kept newest first.
    for (ULONG i = 0; i < m_ConnectionCount; ++i) {
      const TopoConnection& c = m_ConnectionList[m_ConnectionCount - 1 - i];
      m_Connections[i] = {c.FromNode, c.FromNodePin, c.ToNode, c.ToNodePin};
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS CTopoMiniport::WalkNode(const TopoEntry& node, BOOLEAN* walked) {
  PAGED_CODE();
  // Marking before recursing lets a node reached again through a cycle be skipped by callers that
  // check walked.
  walked[node.Index] = TRUE;
  ULONG count = node.Unit->GetNumOfSourceId();
  if (count == 0) {
    // A node without sources is fed by the terminal that has its own id, if any.
    const TopoEntry* terminal = FindTerminalByUnitId(node.Unit->GetUnitId());
    // The node's input pin is 1, matching the i + 1 numbering below where pin 0 is the node's
    // output.
    return terminal != nullptr ? AddConnection(PCFILTER_NODE, terminal->Index, node.Index, 1) : STATUS_UNSUCCESSFUL;
  }
  ULONG* ids = AllocateZeroed<ULONG>(PagedPool, count, kTagTopology);
  if (ids == nullptr) {
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // GetSourceId may lower count to the number of ids it returned; the loop stops at the first
  // failing connection.
  NTSTATUS status = node.Unit->GetSourceId(&count, ids);
  for (ULONG i = 0; i < count && NT_SUCCESS(status); ++i) {
    if (const TopoEntry* source = FindNodeByUnitId(ids[i])) {
      if (!walked[source->Index]) {
        WalkNode(*source, walked);
      }
      // Source i connects node output pin 0 to this node's input pin i + 1; for sources ids[0] and
      // ids[1] that is pins 1 and 2.
      status = AddConnection(source->Index, 0, node.Index, i + 1);
    } else if (const TopoEntry* terminal = FindTerminalByUnitId(ids[i])) {
      status = AddConnection(PCFILTER_NODE, terminal->Index, node.Index, i + 1);
    } else {
      status = STATUS_UNSUCCESSFUL;
    }
  }
  FreeAndClear(ids);
  return status;
}

NTSTATUS CTopoMiniport::AddConnection(ULONG fromNode, ULONG fromNodePin, ULONG toNode, ULONG toNodePin) {
  PAGED_CODE();
  const TopoConnection connection = {fromNode, fromNodePin, toNode, toNodePin};
  // An identical connection is not stored twice, so a node reached from several terminals adds its
  // inbound edges once.
  for (ULONG i = 0; i < m_ConnectionCount; ++i) {
    const TopoConnection& c = m_ConnectionList[i];
    if (c.FromNode == fromNode && c.FromNodePin == fromNodePin && c.ToNode == toNode && c.ToNodePin == toNodePin) {
      return STATUS_SUCCESS;
    }
  }
  if (m_ConnectionCount == m_ConnectionCapacity) {
    // Capacity grows 0, 16, 32, 64, doubling once full; the old entries are copied before the old
    // list is freed.
    const ULONG capacity = m_ConnectionCapacity == 0 ? 16 : m_ConnectionCapacity * 2;
    auto* grown = AllocateZeroed<TopoConnection>(PagedPool, capacity, kTagTopology);
    if (grown == nullptr) {
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (m_ConnectionList != nullptr) {
      RtlCopyMemory(grown, m_ConnectionList, m_ConnectionCount * sizeof(TopoConnection));
    }
    FreeAndClear(m_ConnectionList);
    m_ConnectionList = grown;
    m_ConnectionCapacity = capacity;
  }
  m_ConnectionList[m_ConnectionCount++] = connection;
  return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CTopoMiniport::ResolveConnection(PULONG value) {
  PAGED_CODE();
  if (value == nullptr) {
    return STATUS_INVALID_PARAMETER;
  }
  if (m_PinCount == 0) {
    return STATUS_UNSUCCESSFUL;
  }
  // The caller passes a unit id in *value and gets back the pin index of the terminal with that
  // id; on failure *value is left 0.
  const ULONG unitId = *value;
  *value = 0;
  const TopoEntry* terminal = FindTerminalByUnitId(unitId);
  if (terminal == nullptr) {
    return STATUS_UNSUCCESSFUL;
  }
  *value = terminal->Index;
  return STATUS_SUCCESS;
}

const WCHAR* CTopoMiniport::GetSubdeviceName() {
  PAGED_CODE();
  return m_SubdeviceName;
}

STDMETHODIMP_(void) CTopoMiniport::PowerChangeNotify(POWER_STATE newState) {
  PAGED_CODE();
  KeepDevicePowerState(m_DevicePowerState, newState);
}

const TopoEntry* CTopoMiniport::FindNode(ULONG nodeIndex) const {
  // Node and pin indices are array positions, so a bounds check is the whole lookup.
  return nodeIndex < m_NodeCount ? &m_NodeEntries[nodeIndex] : nullptr;
}

const TopoEntry* CTopoMiniport::FindPin(ULONG pinIndex) const {
  return pinIndex < m_PinCount ? &m_Terminals[pinIndex] : nullptr;
}

CTopoMiniport* CTopoMiniport::FromRequest(PPCPROPERTY_REQUEST request) {
  // MajorTarget carries the IMiniportTopology pointer that NonDelegatingQueryInterface gives out,
  // so the static_cast adjusts it back to the object.
  return static_cast<CTopoMiniport*>(reinterpret_cast<IMiniportTopology*>(request->MajorTarget));
}

void CTopoMiniport::FreeDescription() {
  FreeAndClear(m_FilterDescription);
  FreeAndClear(m_Pins);
  FreeAndClear(m_Nodes);
  FreeAndClear(m_Connections);
}

void CTopoMiniport::ReleaseEntries(TopoEntry*& entries, ULONG& count) {
  // Entries are released even after a partial collection, since count only counts entries that
  // took a reference.
  for (ULONG i = 0; entries != nullptr && i < count; ++i) {
    ReleaseAndClear(entries[i].Unit);
  }
  FreeAndClear(entries);
  count = 0;
}

const TopoEntry* CTopoMiniport::FindNodeByUnitId(ULONG unitId) const {
  for (ULONG i = 0; i < m_NodeCount; ++i) {
    // The search is linear and returns the first entry with the id; FindTerminalByUnitId works the
    // same over the pins.
    if (m_NodeEntries[i].Unit->GetUnitId() == unitId) {
      return &m_NodeEntries[i];
    }
  }
  return nullptr;
}

const TopoEntry* CTopoMiniport::FindTerminalByUnitId(ULONG unitId) const {
  for (ULONG i = 0; i < m_PinCount; ++i) {
    if (m_Terminals[i].Unit->GetUnitId() == unitId) {
      return &m_Terminals[i];
    }
  }
  return nullptr;
}

void CTopoMiniport::RaiseControlChange(ULONG nodeIndex) {
  if (m_PortEvents != nullptr) {
    // Raised as a node event for nodeIndex with pin id ULONG(-1), since it does not concern a pin.
    m_PortEvents->GenerateEventList(const_cast<GUID*>(&KSEVENTSETID_AudioControlChange), KSEVENT_CONTROL_CHANGE, FALSE,
                                    ULONG(-1), TRUE, nodeIndex);
  }
}

NTSTATUS CTopoMiniport::ControlChangeEventHandler(PPCEVENT_REQUEST request) {
  auto* that = static_cast<CTopoMiniport*>(reinterpret_cast<IMiniportTopology*>(request->MajorTarget));
  // The node index from the request is bounds-checked before any verb is handled.
  if (request->Node >= that->m_NodeCount) {
    return STATUS_INVALID_PARAMETER;
  }
  switch (request->Verb) {
    case PCEVENT_VERB_ADD:
      if (request->EventEntry == nullptr || that->m_PortEvents == nullptr) {
        return STATUS_UNSUCCESSFUL;
      }
      // Adding puts the entry on the port's list that RaiseControlChange signals; remove and
      // support succeed with no action here.
      that->m_PortEvents->AddEventToEventList(request->EventEntry);
      return STATUS_SUCCESS;
    case PCEVENT_VERB_REMOVE:
    case PCEVENT_VERB_SUPPORT:
      return STATUS_SUCCESS;
    default:
      return STATUS_INVALID_PARAMETER;
  }
}

VOID CTopoMiniport::OnHalNotification(PVOID context, PVOID message, PVOID) {
  auto* that = static_cast<CTopoMiniport*>(context);
  const auto* words = static_cast<const ULONG*>(message);
  // Only messages whose first two ULONGs are both 1 are handled; the third ULONG is taken as a
  // unit id, and ids that match no node are ignored.
  if (that == nullptr || words == nullptr || words[0] != 1 || words[1] != 1) {
    return;
  }
  if (const TopoEntry* node = that->FindNodeByUnitId(words[2])) {
    that->RaiseControlChange(node->Index);
  }
}
