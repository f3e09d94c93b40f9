/*
 * Unpacks a fuzzer's byte string into a device file plus two run flags, in the layout
 * DeviceFuzzInput.h gives, and packs a device file back into that layout for seeds.
 * DecodeFuzzInput reads through one cursor, `at`, and never reads past `size`: Next gives 0 once
 * the bytes run out, and each loop checks how many bytes remain before it reads. EncodeFuzzInput
 * writes the same fields in the same order, capped as the decoder caps them. Decoding an encoded
 * input gives back at most the first kMaxStrings strings and kMaxAnswers answers, with each
 * answer's data cut to 63 bytes.
 */
#include "DeviceFuzzInput.h"

#include <algorithm>
#include <iterator>

namespace fuzz {
namespace {

constexpr uint8_t kHighSpeed = 0x01;
constexpr uint8_t kSurpriseRemoval = 0x02;
constexpr uint8_t kStream = 0x04;
constexpr uint8_t kStall = 0x80;
// The low six bits of an answer's length byte give its data length, so an answer carries at most
// 63 bytes; bit 7 is kStall.
constexpr uint8_t kDataLengthMask = 0x3F;
constexpr size_t kSetupBytes = 8;

const std::vector<uint8_t> kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x11,
                                                0x3f, 0x10, 0x0a, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

constexpr size_t kVendorOffset = 8;  // of the device descriptor
// Two bytes of vendor id and two of product id, at descriptor offsets 8 to 11.
constexpr size_t kIdBytes = 4;

// Reads at `at` and moves on; 0 past the end.
uint8_t Next(const uint8_t* data, size_t size, size_t& at) { return at < size ? data[at++] : 0; }

}  // namespace

DeviceFuzzInput DecodeFuzzInput(const uint8_t* data, size_t size) {
  DeviceFuzzInput input;
  input.device.name = "fuzz input";
  input.device.deviceDescriptor = kDeviceDescriptor;
  size_t at = 0;
  // An empty input reads flags 0: a full-speed device, no surprise removal and no streaming.
  const uint8_t flags = Next(data, size, at);
  input.device.speed = (flags & kHighSpeed) != 0 ? testbed::UsbSpeed::High : testbed::UsbSpeed::Full;
  input.surpriseRemoval = (flags & kSurpriseRemoval) != 0;
  input.stream = (flags & kStream) != 0;
  // Id bytes past the end read as 0, so a short input still yields a whole device descriptor.
  for (size_t i = 0; i < kIdBytes; ++i) input.device.deviceDescriptor[kVendorOffset + i] = Next(data, size, at);
  const size_t strings = Next(data, size, at);
  // Each string needs at least its index and count bytes, so the loop ends once fewer than two
  // remain.
  for (size_t i = 0; i < strings && size - at >= 2; ++i) {
    const uint8_t index = data[at++];
    // The unit count is the smallest of the declared count, kMaxStringUnits and the whole byte
    // pairs left. For example, a declared 10 with 5 bytes left gives 2 units.
    const size_t units = std::min<size_t>({data[at++], kMaxStringUnits, (size - at) / 2});
    std::u16string text;
    for (size_t u = 0; u < units; ++u, at += 2) text.push_back(char16_t(data[at] | data[at + 1] << 8));
    // Strings past kMaxStrings are still read so that the bytes after them land where the layout
    // puts them, but they are dropped. A repeated index replaces the earlier text.
    if (i < kMaxStrings) input.device.strings[index] = std::move(text);
  }
  const size_t answers = Next(data, size, at);
  // An answer needs its 8 setup bytes plus the length byte, hence more than kSetupBytes must
  // remain.
  for (size_t i = 0; i < answers && size - at > kSetupBytes; ++i) {
    testbed::ControlOverride answer;
    answer.setup.assign(data + at, data + at + kSetupBytes);
    at += kSetupBytes;
    const uint8_t length = data[at++];
    // Data is cut to what remains, so a length byte that claims more than the input holds yields a
    // short answer.
    const size_t bytes = std::min<size_t>(length & kDataLengthMask, size - at);
    answer.stall = (length & kStall) != 0;
    answer.data.assign(data + at, data + at + bytes);
    at += bytes;
    // As with strings, answers past kMaxAnswers are read and dropped so that the configuration
    // descriptor starts after all of them.
    if (i < kMaxAnswers) input.device.controls.push_back(std::move(answer));
  }
  // Whatever follows the answers becomes the configuration descriptor, which may be empty.
  input.device.configurationDescriptor.assign(data + at, data + size);
  return input;
}

// Low byte first, matching how DecodeFuzzInput rebuilds each unit: u'A' gives 0x41, 0x00.
std::vector<uint8_t> EncodeFuzzString(const std::u16string& text) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  return bytes;
}

std::vector<uint8_t> EncodeFuzzInput(const testbed::DeviceFile& device) {
  std::vector<uint8_t> bytes;
  // A seed always asks to stream and never asks for a surprise removal.
  bytes.push_back(static_cast<uint8_t>(kStream | (device.speed == testbed::UsbSpeed::High ? kHighSpeed : 0)));
  for (size_t i = 0; i < kIdBytes; ++i) {
    const size_t offset = kVendorOffset + i;
    // A device descriptor too short to hold the ids encodes the missing id bytes as 0.
    bytes.push_back(offset < device.deviceDescriptor.size() ? device.deviceDescriptor[offset] : 0);
  }
  const size_t strings = std::min(device.strings.size(), kMaxStrings);
  bytes.push_back(static_cast<uint8_t>(strings));
  // Takes the first `strings` entries in the container's iteration order.
  for (auto it = device.strings.begin(); it != std::next(device.strings.begin(), std::ptrdiff_t(strings)); ++it) {
    // Cutting to kMaxStringUnits keeps the unit count within one byte and within what the decoder
    // accepts.
    const std::u16string text = it->second.substr(0, kMaxStringUnits);
    bytes.push_back(it->first);
    bytes.push_back(static_cast<uint8_t>(text.size()));
    const std::vector<uint8_t> units = EncodeFuzzString(text);
    bytes.insert(bytes.end(), units.begin(), units.end());
  }
  const size_t answers = std::min(device.controls.size(), kMaxAnswers);
  bytes.push_back(static_cast<uint8_t>(answers));
  for (size_t i = 0; i < answers; ++i) {
    const testbed::ControlOverride& answer = device.controls[i];
    std::vector<uint8_t> setup = answer.setup;
    // The setup is padded with zeros or cut to exactly 8 bytes, because the decoder always reads
    // 8.
    setup.resize(kSetupBytes);
    bytes.insert(bytes.end(), setup.begin(), setup.end());
    // At most 63 data bytes are written, so the length never reaches the stall bit.
    const size_t length = std::min<size_t>(answer.data.size(), kDataLengthMask);
    bytes.push_back(static_cast<uint8_t>(length | (answer.stall ? kStall : 0)));
    bytes.insert(bytes.end(), answer.data.begin(), answer.data.begin() + length);
  }
  bytes.insert(bytes.end(), device.configurationDescriptor.begin(), device.configurationDescriptor.end());
  return bytes;
}

}  // namespace fuzz
