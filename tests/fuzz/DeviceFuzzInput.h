// The fuzzers' input: a few control answers and a configuration descriptor, packed as bytes so
// that mutations stay close to what a hostile device can send. Layout:
//   byte 0       flags (bit 0: high speed, bit 1: surprise removal before remove, bit 2: stream
//                while started; streaming costs most of a run, so not every input does it)
//   byte 1       N, the number of control answers (at most kMaxAnswers are taken)
//   N answers    8 setup bytes in wire order, one length byte L (bit 7: stall), L & 0x3F data bytes
//   the rest     the configuration descriptor
// Device descriptor and strings are those of the class-compliant feedback headset, so the HAL
// factory's choice follows the descriptors as it does for a real device.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/DeviceFile.h"

namespace fuzz {

constexpr size_t kMaxAnswers = 8;

struct DeviceFuzzInput {
  testbed::DeviceFile device;
  bool surpriseRemoval = false;
  bool stream = false;
};

DeviceFuzzInput DecodeFuzzInput(const uint8_t* data, size_t size);
// The input that stands for a device file, streaming while started, for the seed corpus.
std::vector<uint8_t> EncodeFuzzInput(const testbed::DeviceFile& device);

}  // namespace fuzz
