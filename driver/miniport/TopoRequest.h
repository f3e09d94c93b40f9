// What every topology property handler asks of a request: its property, its node's unit and
// the unit interface behind it.
#pragma once

#include <portcls.h>

#include "miniport/TopoMiniport.h"

namespace topo {

inline bool IsProperty(PPCPROPERTY_REQUEST request, const GUID& set, ULONG id) {
  return IsEqualGUIDAligned(*request->PropertyItem->Set, set) && request->PropertyItem->Id == id;
}

inline bool IsPropertySet(PPCPROPERTY_REQUEST request, const GUID& set) {
  return IsEqualGUIDAligned(*request->PropertyItem->Set, set);
}

template <typename Interface>
NTSTATUS QueryUnit(UnitInterface* unit, REFIID iid, Interface** out) {
  *out = nullptr;
  return unit->QueryInterface(iid, reinterpret_cast<PVOID*>(out));
}

inline const TopoEntry* NodeOfRequest(PPCPROPERTY_REQUEST request) {
  return CTopoMiniport::FromRequest(request)->FindNode(request->Node);
}

}  // namespace topo
