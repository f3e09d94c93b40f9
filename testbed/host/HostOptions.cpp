#include "HostOptions.h"

#include <algorithm>

namespace testbed {

std::string HostUsage() {
  return "usage: driver-host --build Drovask_Q31_PRO|Korvel_Tamsin --device FILE [--surprise-removal] "
         "[--report FILE]";
}

HostOptionsResult ParseHostOptions(const std::vector<std::string>& arguments, const std::vector<std::string>& builds) {
  HostOptions options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    const bool takesValue = argument == "--build" || argument == "--device" || argument == "--report";
    if (takesValue && i + 1 >= arguments.size()) return {std::nullopt, argument + " needs a value"};
    if (argument == "--build") {
      options.build = arguments[++i];
    } else if (argument == "--device") {
      options.device = arguments[++i];
    } else if (argument == "--report") {
      options.report = arguments[++i];
    } else if (argument == "--surprise-removal") {
      options.surpriseRemoval = true;
    } else {
      return {std::nullopt, "unknown argument \"" + argument + "\""};
    }
  }
  if (options.build.empty()) return {std::nullopt, "--build is missing"};
  if (std::find(builds.begin(), builds.end(), options.build) == builds.end()) {
    return {std::nullopt, "unknown build \"" + options.build + "\""};
  }
  if (options.device.empty()) return {std::nullopt, "--device is missing"};
  return {options, {}};
}

}  // namespace testbed
