// --set: topology node properties set through the topology filter's automation table as a KS
// client sets them, each read back afterwards.
#pragma once

#include <vector>

#include <nlohmann/json.hpp>
#include <testing/ks_port.h>

#include "HostOptions.h"

namespace testbed {

// One report entry per setting: the argument, the node it resolved to, the status of the first
// failing request (or success) and the values read back per channel.
nlohmann::ordered_json ApplyNodeSettings(platform::ks::KsPort* topology, const std::vector<NodeSetting>& settings);

}  // namespace testbed
