// The topology properties driver-host can set with --set: one row per name. The ids are those of
// the KS audio property set (checked against ksmedia.h where the settings are applied); this
// header stays free of platform headers because the launcher parses the command line too.
#pragma once

#include <cstring>

namespace testbed {

enum class NodeValueKind {
  Decibels,  // a level in dB, carried as 1/65536 dB
  Switch,    // 0 or 1
  Input,     // a 1-based selector input; the property has no channel
  Word,      // a device-specific 32-bit value; a channel only when one is given
  Param,     // one 32-bit parameter of a device-specific node's value array: CHANNEL is its index
};

struct NodeProperty {
  const char* name;
  unsigned audioPropertyId;
  NodeValueKind kind;
};

// name, property id (KSPROPERTY_AUDIO_*, or of the value-array set for a parameter), value kind
inline constexpr NodeProperty kNodeProperties[] = {
    {"volume", 4, NodeValueKind::Decibels},    {"mute", 13, NodeValueKind::Switch},
    {"bass", 14, NodeValueKind::Decibels},     {"mid", 15, NodeValueKind::Decibels},
    {"treble", 16, NodeValueKind::Decibels},   {"agc", 21, NodeValueKind::Switch},
    {"loudness", 23, NodeValueKind::Switch},   {"mux", 12, NodeValueKind::Input},
    {"dev_specific", 28, NodeValueKind::Word}, {"param", 4, NodeValueKind::Param},
};

inline const NodeProperty* FindNodeProperty(const char* name) {
  for (const NodeProperty& property : kNodeProperties) {
    if (std::strcmp(property.name, name) == 0) return &property;
  }
  return nullptr;
}

}  // namespace testbed
