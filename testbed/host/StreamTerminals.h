// The USB terminal type at the device end of each audio streaming interface: the output
// terminal a render stream reaches, or the input terminal a capture stream hears first. Read
// from the device's configuration descriptor, whose lengths are checked as they are walked.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace testbed {

struct StreamPath {
  uint8_t interfaceNumber = 0;
  std::optional<uint16_t> terminalType;  // none when the path reaches no terminal
};

// One entry per audio streaming interface that has a general descriptor, in descriptor order:
// the order in which the HAL creates its stream engines.
std::vector<StreamPath> StreamPaths(const std::vector<uint8_t>& configuration);

}  // namespace testbed
