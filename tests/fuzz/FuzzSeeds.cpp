// Writes the seed corpus: one fuzz input per device file named on the command line, into the
// directory named first.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "DeviceFuzzInput.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fuzz-seeds DIR DEVICE.json...\n");
    return 2;
  }
  const std::filesystem::path directory = argv[1];
  std::filesystem::create_directories(directory);
  for (int i = 2; i < argc; ++i) {
    const testbed::DeviceFileResult loaded = testbed::LoadDeviceFile(argv[i]);
    if (!loaded.file) {
      std::fprintf(stderr, "fuzz-seeds: %s: %s\n", argv[i], loaded.error.c_str());
      return 2;
    }
    const std::vector<uint8_t> bytes = fuzz::EncodeFuzzInput(*loaded.file);
    std::ofstream out(directory / std::filesystem::path(argv[i]).stem(), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) {
      std::fprintf(stderr, "fuzz-seeds: cannot write into %s\n", argv[1]);
      return 2;
    }
  }
  return 0;
}
