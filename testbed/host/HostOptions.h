// driver-host's command line: --build NAME --device FILE [--surprise-removal] [--report FILE].
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testbed {

struct HostOptions {
  std::string build;
  std::string device;
  bool surpriseRemoval = false;
  std::string report;  // empty: stdout
};

struct HostOptionsResult {
  std::optional<HostOptions> options;
  std::string error;
};

HostOptionsResult ParseHostOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& builds);
std::string HostUsage();

}  // namespace testbed
