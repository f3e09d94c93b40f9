// What the fuzzers take from the driver build's HAL factory tables, so that they cannot drift
// from them: a dictionary of every chip code (as an input carries a string) and every device id
// the tables list, and a seed for every HAL class the build's factory chooses. A class's seed
// is an example device of the class's family (or of its UAC version) that says it is a device
// the factory gives that class: ids, chip string, register answers as a search through the
// build's own decision found them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "devices/DeviceFile.h"
#include "hal/UsbHalKind.h"

namespace fuzz {

struct HalSeed {
  UsbHalKind hal;
  std::string name;  // a file name: the class, then the example it was made from
  testbed::DeviceFile device;
};

// Every HAL class a row of the build's factory tables names.
std::vector<UsbHalKind> NamedHalClasses();
// One seed for each class the build's decision gives some device, made from the examples.
std::vector<HalSeed> HalSeeds(const std::vector<testbed::DeviceFile>& examples);
// libFuzzer's dictionary format: one quoted entry a line.
std::string HalDictionary();

}  // namespace fuzz
