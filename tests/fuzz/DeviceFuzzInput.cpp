#include "DeviceFuzzInput.h"

#include <algorithm>
#include <map>

namespace fuzz {
namespace {

constexpr uint8_t kHighSpeed = 0x01;
constexpr uint8_t kSurpriseRemoval = 0x02;
constexpr uint8_t kStream = 0x04;
constexpr uint8_t kStall = 0x80;
constexpr uint8_t kDataLengthMask = 0x3F;
constexpr size_t kSetupBytes = 8;

const std::vector<uint8_t> kDeviceDescriptor = {0x12, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x40, 0x11,
                                                0x3f, 0x10, 0x0a, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};

const std::map<uint8_t, std::u16string>& Strings() {
  static const std::map<uint8_t, std::u16string> strings = {
      {1, u"Korvel Audio"}, {2, u"Korvel UAC1 Feedback Headset"}, {3, u"KV1-000010"}, {80, u"KV-UAC1 Headset"}};
  return strings;
}

}  // namespace

DeviceFuzzInput DecodeFuzzInput(const uint8_t* data, size_t size) {
  DeviceFuzzInput input;
  input.device.name = "fuzz input";
  input.device.deviceDescriptor = kDeviceDescriptor;
  input.device.strings = Strings();
  size_t at = 0;
  const uint8_t flags = at < size ? data[at++] : 0;
  input.device.speed = (flags & kHighSpeed) != 0 ? testbed::UsbSpeed::High : testbed::UsbSpeed::Full;
  input.surpriseRemoval = (flags & kSurpriseRemoval) != 0;
  input.stream = (flags & kStream) != 0;
  const size_t answers = at < size ? data[at++] : 0;
  for (size_t i = 0; i < answers && size - at > kSetupBytes; ++i) {
    testbed::ControlOverride answer;
    answer.setup.assign(data + at, data + at + kSetupBytes);
    at += kSetupBytes;
    const uint8_t length = data[at++];
    const size_t bytes = std::min<size_t>(length & kDataLengthMask, size - at);
    answer.stall = (length & kStall) != 0;
    answer.data.assign(data + at, data + at + bytes);
    at += bytes;
    if (i < kMaxAnswers) input.device.controls.push_back(std::move(answer));
  }
  input.device.configurationDescriptor.assign(data + at, data + size);
  return input;
}

std::vector<uint8_t> EncodeFuzzInput(const testbed::DeviceFile& device) {
  std::vector<uint8_t> bytes;
  bytes.push_back(static_cast<uint8_t>(kStream | (device.speed == testbed::UsbSpeed::High ? kHighSpeed : 0)));
  const size_t answers = std::min(device.controls.size(), kMaxAnswers);
  bytes.push_back(static_cast<uint8_t>(answers));
  for (size_t i = 0; i < answers; ++i) {
    const testbed::ControlOverride& answer = device.controls[i];
    std::vector<uint8_t> setup = answer.setup;
    setup.resize(kSetupBytes);
    bytes.insert(bytes.end(), setup.begin(), setup.end());
    const size_t length = std::min<size_t>(answer.data.size(), kDataLengthMask);
    bytes.push_back(static_cast<uint8_t>(length | (answer.stall ? kStall : 0)));
    bytes.insert(bytes.end(), answer.data.begin(), answer.data.begin() + length);
  }
  bytes.insert(bytes.end(), device.configurationDescriptor.begin(), device.configurationDescriptor.end());
  return bytes;
}

}  // namespace fuzz
