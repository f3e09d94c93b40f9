#include <csignal>
#include <string>
#include <vector>

#include "DriverHost.h"

int main(int argc, char** argv) {
  // A report whose reader went away is a write that fails, said so, not a silent death.
  std::signal(SIGPIPE, SIG_IGN);
  return testbed::DriverHostMain(std::vector<std::string>(argv + 1, argv + argc));
}
