// What a driver-host run was asked to do and could not, read off its report: driver-host exits
// 1 when anything did, a step whose device end moved less than its client among them. A finding
// is no failure: audio that reached the device changed (a chip's own path may change it), a
// stream's error counts or the pool left outstanding are reported, not failed on.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace testbed {

// One line per failed step, in the report's order ("start 0xC0000182", "--set volume:volume=-6
// 0xC0000225", "play 0xC000000D: ..."); empty when everything asked for succeeded.
std::vector<std::string> FailedSteps(const nlohmann::ordered_json& report);

}  // namespace testbed
