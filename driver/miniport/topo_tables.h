// Data of the topology filter: pin categories per terminal-type index, node
// descriptions per unit type, the analog data range of every topology pin, automation tables.
#pragma once

#include <portcls.h>

namespace topo {

// Pin category per terminal-type index; null: the pin has no category.
extern const GUID* const kPinCategories[20];

// Where a node's Name comes from.
enum class NodeName { None, Fixed, DevSpecificUnit, Type26Unit };

struct NodeRow {
  ULONG UnitType;
  const GUID* Type;
  NodeName NameSource;
  const GUID* Name;
  const PCAUTOMATION_TABLE* Automation;
  const GUID* Kind;  // answered by the node-kind property; null: none
};

// Null for a unit type without node description. A selector is a MUX from two sources on.
const NodeRow* FindNodeRow(ULONG unitType, ULONG sourceCount);

extern const KSDATARANGE kAnalogRange;
extern const PKSDATARANGE kAnalogRanges[1];

extern const PCAUTOMATION_TABLE FilterAutomation;
extern const PCEVENT_ITEM kControlChangeEvent;

}  // namespace topo
