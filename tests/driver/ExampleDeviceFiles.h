// The device files under testbed/devices, for tests that load one or go over every example.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

// The path of a device file given below the devices folder. Joined as a path: GCC 12 at -O2 and
// above warns falsely (-Warray-bounds) of string concatenation on a long folder name.
inline std::string ExampleDevicePath(const std::string& name) {
  return (std::filesystem::path(KORVEL_TESTBED_DEVICES) / name).string();
}

// Every device file, those of the sub-folders included, as a path below the devices folder.
inline std::vector<std::string> EveryDeviceFile() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(KORVEL_TESTBED_DEVICES)) {
    if (entry.path().extension() == ".json")
      files.push_back(std::filesystem::relative(entry.path(), KORVEL_TESTBED_DEVICES).generic_string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A parameterised case's name for its device file: the path without ".json", '_' for the rest.
inline std::string DeviceFileTestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}
