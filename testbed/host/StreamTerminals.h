// Each audio streaming interface of a device as driver-host reports it: the USB terminal type
// at the device end of its path (the output terminal a render stream reaches, or the input
// terminal a capture stream hears first) and its isochronous data endpoint. Read from the
// device's configuration descriptor through the device model's checked parse.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace testbed {

struct StreamPath {
  uint8_t interfaceNumber = 0;
  std::optional<uint16_t> terminalType;  // none when the path reaches no terminal
  std::optional<uint8_t> dataEndpoint;   // of the interface's first streaming setting
};

// One entry per audio streaming interface that has a general descriptor, in descriptor order:
// the order in which the HAL creates its stream engines.
std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration);

}  // namespace testbed
