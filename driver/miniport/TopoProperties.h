// KS property handlers of the topology filter. Each turns a request into a call on the unit
// behind the node or pin; the topology keeps no value of its own. PASSIVE_LEVEL, paged.
#pragma once

#include <portcls.h>

namespace topo {

NTSTATUS VersionHandler(PPCPROPERTY_REQUEST request);
NTSTATUS JackDescriptionGeneralHandler(PPCPROPERTY_REQUEST request);
NTSTATUS PinNameGuidHandler(PPCPROPERTY_REQUEST request);
NTSTATUS JackDescriptionHandler(PPCPROPERTY_REQUEST request);
NTSTATUS JackDescription2Handler(PPCPROPERTY_REQUEST request);
NTSTATUS VolumeHandler(PPCPROPERTY_REQUEST request);
NTSTATUS OnOffHandler(PPCPROPERTY_REQUEST request);
NTSTATUS MuxSourceHandler(PPCPROPERTY_REQUEST request);
NTSTATUS NodeKindHandler(PPCPROPERTY_REQUEST request);
// Every request of a device-specific node: handed to the handler of the node's unit type.
NTSTATUS DevSpecificDispatch(PPCPROPERTY_REQUEST request);

}  // namespace topo
