// driver-host: checks the command line and runs the host program of the chosen build, which
// lives next to this one (each driver build is its own image).
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "HostOptions.h"

int main(int argc, char** argv) {
  std::vector<std::string> builds;
  std::stringstream list(KORVEL_DRIVER_BUILD_LIST);
  for (std::string build; std::getline(list, build, '|');) builds.push_back(build);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const testbed::HostOptionsResult parsed = testbed::ParseHostOptions(arguments, builds);
  if (!parsed.options) {
    std::fprintf(stderr, "driver-host: %s\n%s\n", parsed.error.c_str(), testbed::HostUsage().c_str());
    return 2;
  }
  if (parsed.options->help) {
    std::printf("%s\n", testbed::HostUsage().c_str());
    return 0;
  }
  // argv[0] is what was typed (a bare name when found through PATH); the siblings sit next to
  // the program itself.
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "driver-host: cannot find its own program: %s\n", error.message().c_str());
    return 2;
  }
  const std::string host = (self.parent_path() / ("driver-host-" + parsed.options->build)).string();
  argv[0] = const_cast<char*>(host.c_str());
  execv(host.c_str(), argv);
  std::perror(("driver-host: cannot run " + host).c_str());
  return 2;
}
