// Each audio streaming interface of a device and the isochronous data endpoint a streaming
// setting declares, read from the configuration descriptor through the device model's checked
// parse, and the ones the driver selects as it selects them: where driver-host looks for what a
// stream's device end carried.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "devices/AudioFunction.h"
#include "devices/UsbDeviceModel.h"

namespace testbed {

struct StreamPath {
  uint8_t interfaceNumber = 0;
  std::optional<uint8_t> dataEndpoint;
  uint8_t channels = 0;  // of the setting, 0 when it does not say

  bool Capture() const { return dataEndpoint && (*dataEndpoint & 0x80) != 0; }
};

// One entry per audio streaming interface that has a general descriptor, in descriptor order,
// with the data endpoint of its first streaming setting.
std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration);

// Every data endpoint of a direction that a streaming setting declares, once each, in descriptor
// order: where a stream of that direction may run, whichever setting the driver selects.
std::vector<uint8_t> DataEndpoints(const AudioFunction& function, bool capture);

// The path a selected setting opens; none for a zero-bandwidth setting, one the device does not
// declare or one without a data endpoint.
std::optional<StreamPath> SelectedPath(const AudioFunction& function, uint8_t interfaceNumber, uint8_t alternate);

// While it lives, the path of each setting the driver selects goes to `selected` as the device
// takes it (on the selecting thread). One watch at a time per device.
class SelectionWatch {
 public:
  SelectionWatch(UsbDeviceModel& model, std::function<void(const StreamPath&)> selected);
  ~SelectionWatch();
  SelectionWatch(const SelectionWatch&) = delete;
  SelectionWatch& operator=(const SelectionWatch&) = delete;

 private:
  UsbDeviceModel& model_;
};

}  // namespace testbed
