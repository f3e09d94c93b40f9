// driver-host: checks the command line and runs the host program of the chosen build, which
// lives next to this one (each driver build is its own image).
#include <unistd.h>

#include <cstdio>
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
  std::string self = argv[0];
  const size_t slash = self.rfind('/');
  const std::string directory = slash == std::string::npos ? "." : self.substr(0, slash);
  const std::string host = directory + "/driver-host-" + parsed.options->build;
  argv[0] = const_cast<char*>(host.c_str());
  execv(host.c_str(), argv);
  std::perror(("driver-host: cannot run " + host).c_str());
  return 2;
}
