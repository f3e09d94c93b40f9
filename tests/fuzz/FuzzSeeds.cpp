// Writes what a build's fuzzer starts from into the directory named first: seeds/, one input per
// device file named after it and one per HAL class the build's factory tables lead to
// (hal-<class>); chips.dict, the tables' chip codes and device ids as a libFuzzer dictionary;
// named-classes.txt, every HAL class a row of the tables names, and chosen-classes.txt, those
// the build's factory gives some device (the classes of the hal- seeds), one a line.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "DeviceFuzzInput.h"
#include "HalSeeds.h"

namespace {

bool Write(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
  if (out) return true;
  std::fprintf(stderr, "fuzz-seeds: cannot write %s\n", path.c_str());
  return false;
}

bool WriteSeed(const std::filesystem::path& path, const testbed::DeviceFile& device) {
  const std::vector<uint8_t> bytes = fuzz::EncodeFuzzInput(device);
  return Write(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz-seeds-BUILD DIR DEVICE.json...\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  const std::filesystem::path seeds = directory / "seeds";
  std::filesystem::create_directories(seeds);
  std::vector<testbed::DeviceFile> examples;
  for (int i = 2; i < argc; ++i) {
    const testbed::DeviceFileResult loaded = testbed::LoadDeviceFile(argv[i]);
    if (!loaded.file) {
      std::fprintf(stderr, "fuzz-seeds: %s: %s\n", argv[i], loaded.error.c_str());
      return 2;
    }
    if (!WriteSeed(seeds / std::filesystem::path(argv[i]).stem(), *loaded.file)) return 2;
    examples.push_back(*loaded.file);
  }
  std::string chosen;
  for (const fuzz::HalSeed& seed : fuzz::HalSeeds(examples)) {
    if (!WriteSeed(seeds / ("hal-" + seed.name), seed.device)) return 2;
    chosen += seed.name + "\n";
  }
  std::string named;
  for (const UsbHalKind hal : fuzz::NamedHalClasses()) named += std::string(UsbHalKindName(hal)) + "\n";
  const bool written = Write(directory / "chips.dict", fuzz::HalDictionary()) &&
                       Write(directory / "named-classes.txt", named) && Write(directory / "chosen-classes.txt", chosen);
  return written ? 0 : 2;
}
