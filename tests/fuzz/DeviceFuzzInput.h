// The fuzzers' input: who the device says it is, its strings, a few control answers and a
// configuration descriptor, packed as bytes so that mutations stay close to what a hostile
// device can send. Layout:
//   byte 0       flags (bit 0: high speed, bit 1: surprise removal before remove, bit 2: stream
//                while started; streaming costs most of a run, so not every input does it)
//   bytes 1-4    vendor and product id, little-endian
//   byte 5       S, the number of string descriptors (at most kMaxStrings are taken)
//   S strings    index byte, unit count U (at most kMaxStringUnits), U UTF-16LE code units
//   byte         N, the number of control answers (at most kMaxAnswers are taken)
//   N answers    8 setup bytes in wire order, one length byte L (bit 7: stall), L & 0x3F data bytes
//   the rest     the configuration descriptor
// The device descriptor is the class-compliant feedback headset's with the input's ids, so the
// HAL factory's choice follows the ids, strings and descriptors as it does for a real device.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "devices/DeviceFile.h"

namespace fuzz {

constexpr size_t kMaxAnswers = 8;
constexpr size_t kMaxStrings = 8;
constexpr size_t kMaxStringUnits = 126;  // a string descriptor's bLength fits a byte

struct DeviceFuzzInput {
  testbed::DeviceFile device;
  bool surpriseRemoval = false;
  bool stream = false;
};

DeviceFuzzInput DecodeFuzzInput(const uint8_t* data, size_t size);
// The input that stands for a device file, streaming while started, for the seed corpus: its
// ids, its first strings and control answers, its configuration descriptor.
std::vector<uint8_t> EncodeFuzzInput(const testbed::DeviceFile& device);
// The bytes a string's text takes in an input, as a fuzzing dictionary gives them.
std::vector<uint8_t> EncodeFuzzString(const std::u16string& text);

}  // namespace fuzz
