// Device files made from an example for black-box runs: the example with some feature units'
// controls replaced, written to a scratch file of this test process.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DriverHostRun.h"

namespace host_test {

// A feature unit's controls as its descriptor lists them, the master's first: UAC1 bmaControls
// of its bControlSize, UAC2 four bytes each.
struct FeatureControlsEdit {
  uint8_t unitId;
  std::vector<uint8_t> controls;
};

// The example device file with each edited unit's controls replaced (a list shorter than the
// unit's is padded with zeros); the scratch file's path.
inline std::string WithFeatureControls(const std::string& example, const std::vector<FeatureControlsEdit>& edits) {
  std::ifstream in(Device(example));
  nlohmann::json file = nlohmann::json::parse(in);
  const std::string hex = file["configuration_descriptor"];
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  const bool uac2 = example.rfind("uac2-", 0) == 0;
  for (size_t at = 0; at + 3 < bytes.size() && bytes[at] != 0; at += bytes[at]) {
    if (bytes[at + 1] != 0x24 || bytes[at + 2] != 0x06) continue;
    for (const FeatureControlsEdit& edit : edits) {
      if (bytes[at + 3] != edit.unitId) continue;
      // UAC1: bControlSize then the controls; UAC2: the controls; iFeature last in both.
      const size_t first = at + (uac2 ? 5 : 6);
      for (size_t b = first; b + 1 < at + bytes[at]; ++b) {
        bytes[b] = b - first < edit.controls.size() ? edit.controls[b - first] : 0;
      }
    }
  }
  std::string out;
  for (uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  out.pop_back();
  file["configuration_descriptor"] = out;
  const std::string path = TempPath("variant-" + example);
  std::ofstream(path) << file.dump();
  return path;
}

}  // namespace host_test
