// Each audio streaming interface of a device and the isochronous data endpoint its first
// streaming setting declares, read from the configuration descriptor through the device model's
// checked parse: where driver-host looks for what a stream engine's device end carried.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace testbed {

struct StreamPath {
  uint8_t interfaceNumber = 0;
  std::optional<uint8_t> dataEndpoint;  // of the interface's first streaming setting

  bool Capture() const { return dataEndpoint && (*dataEndpoint & 0x80) != 0; }
};

// One entry per audio streaming interface that has a general descriptor, in descriptor order.
std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration);

// The path of the rank-th engine of a direction: the rank-th path whose data endpoint points
// that way; none when the device declares fewer.
std::optional<StreamPath> PathOfEngine(const std::vector<StreamPath>& paths, bool capture, size_t rank);

}  // namespace testbed
