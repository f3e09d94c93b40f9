// One run of a driver build against a virtual headset, as Windows would drive it: load, plug
// in, start, remove (or surprise-remove), unload; the report says what Windows saw.
#pragma once

#include <nlohmann/json.hpp>

#include "HostOptions.h"
#include "devices/DeviceFile.h"

namespace testbed {

// The report as one ordered JSON object; the build's name comes from the linked build. Its
// "failed" lists what the run was asked to do and could not (FailedSteps).
nlohmann::ordered_json RunDriverHost(const HostOptions& options, const DeviceFile& device);

// Parses, runs and writes the report: 0 when everything asked for succeeded, 1 when the report's
// "failed" names a step, 2 on a bad command line or device file or a report it cannot write.
int DriverHostMain(const std::vector<std::string>& arguments);

}  // namespace testbed
