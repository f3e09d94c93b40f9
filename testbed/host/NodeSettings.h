// --set: topology node properties set as a KS client sets them, as property requests on the
// topology filter's handle, each read back afterwards.
#pragma once

#include <wdm.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "HostOptions.h"
#include "StartedFilters.h"

namespace testbed {

// One report entry per setting: the argument, the node it resolved to, the status of the first
// failing request (or success) and the values read back per channel.
nlohmann::ordered_json ApplyNodeSettings(PDEVICE_OBJECT functionalDevice, const StartedFilters& filters,
                                         const std::vector<NodeSetting>& settings);

}  // namespace testbed
