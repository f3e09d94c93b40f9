#include <string>
#include <vector>

#include "DriverHost.h"

int main(int argc, char** argv) { return testbed::DriverHostMain(std::vector<std::string>(argv + 1, argv + argc)); }
