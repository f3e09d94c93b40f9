// CTopoMiniport: the miniport of the adapter's one topology filter. It turns the HAL's units
// into pins (terminals) and nodes (everything else but clocks), answers their KS properties
// and raises KSEVENT_CONTROL_CHANGE when the device changes a unit's value.
// Init, GetDescription, the property handlers and the destructor run at PASSIVE_LEVEL;
// OnHalNotification and the event handler may run at DISPATCH_LEVEL. After Init the lists
// never change, so nothing is locked.
#pragma once

#include "miniport/MiniportInterfaces.h"
#include "miniport/MiniportIds.h"
#include "interfaces/UnitTypes.h"

class CTopoMiniport;

// One pin or node of the filter and the unit behind it (a counted reference).
struct TopoEntry {
  UnitInterface* Unit;
  ULONG Index;
};

struct TopoConnection {
  ULONG FromNode;
  ULONG FromNodePin;
  ULONG ToNode;
  ULONG ToNodePin;
};

// Per terminal-type index: the pin category and the name GUID the build's lookup gave.
struct PinNameSlot {
  const GUID* Category;
  GUID Name;
};

class CTopoMiniport : public IMiniportTopology, public IPowerNotify, public SubdeviceInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  explicit CTopoMiniport(PUNKNOWN outerUnknown);
  ~CTopoMiniport() override;

  // IMiniport / IMiniportTopology
  STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
  STDMETHODIMP_(NTSTATUS)
  DataRangeIntersection(ULONG pinId, PKSDATARANGE clientRange, PKSDATARANGE ownRange, ULONG outputLength,
                        PVOID resultantFormat, PULONG resultantFormatLength) override;
  STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resourceList, PPORTTOPOLOGY port) override;

  // IPowerNotify
  STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE newState) override;

  // SubdeviceInterface
  STDMETHODIMP_(NTSTATUS) ResolveConnection(PULONG value) override;
  const WCHAR* GetSubdeviceName() override;

  static NTSTATUS ControlChangeEventHandler(PPCEVENT_REQUEST request);
  static VOID OnHalNotification(PVOID context, PVOID message, PVOID unused);

  // Lookups for the property handlers.
  const TopoEntry* FindNode(ULONG nodeIndex) const;
  const TopoEntry* FindPin(ULONG pinIndex) const;
  void RaiseControlChange(ULONG nodeIndex);

  static CTopoMiniport* FromRequest(PPCPROPERTY_REQUEST request);

  // Device-specific handlers of the type-13, type-17 and type-20 nodes.
  static NTSTATUS SetOutputPinTypeHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit);
  static NTSTATUS OutputSelectorHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit);
  static NTSTATUS LongValueArrayHandler(PPCPROPERTY_REQUEST request, UnitInterface* unit);

 private:
  NTSTATUS CollectTerminals();
  NTSTATUS CollectNodes();
  NTSTATUS BuildTopologyDescription();
  NTSTATUS BuildTopologyPins();
  NTSTATUS BuildTopologyNodes();
  NTSTATUS BuildTopologyConnections();
  NTSTATUS SetPinCategoryAndName(ULONG terminalTypeIndex, PKSPIN_DESCRIPTOR pin);
  NTSTATUS WalkNode(const TopoEntry& node, BOOLEAN* walked);
  NTSTATUS AddConnection(ULONG fromNode, ULONG fromNodePin, ULONG toNode, ULONG toNodePin);
  const TopoEntry* FindNodeByUnitId(ULONG unitId) const;
  const TopoEntry* FindTerminalByUnitId(ULONG unitId) const;
  void FreeDescription();
  void ReleaseEntries(TopoEntry*& entries, ULONG& count);

  PPCFILTER_DESCRIPTOR m_FilterDescription = nullptr;
  PPCPIN_DESCRIPTOR m_Pins = nullptr;
  PPCNODE_DESCRIPTOR m_Nodes = nullptr;
  PPCCONNECTION_DESCRIPTOR m_Connections = nullptr;
  PPORTTOPOLOGY m_Port = nullptr;
  PPORTEVENTS m_PortEvents = nullptr;
  PWSTR m_SubdeviceName = nullptr;
  PVOID m_HalCallbackRegistration = nullptr;
  AudioHalInterface* m_Hal = nullptr;
  ULONG m_DevicePowerState = 1;
  TopoEntry* m_Terminals = nullptr;
  TopoEntry* m_NodeEntries = nullptr;
  TopoConnection* m_ConnectionList = nullptr;
  ULONG m_PinCount = 0;
  ULONG m_NodeCount = 0;
  ULONG m_ConnectionCount = 0;
  ULONG m_ConnectionCapacity = 0;
  GUID m_Type25NodeName = {};
  PinNameSlot m_PinNames[kTerminalTypeIndexCount];
  GUID m_Type26NodeName = {};
};

NTSTATUS CreateMiniportTopology(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outerUnknown, POOL_TYPE poolType);
