// One control transfer as the device sees it: the setup packet and the device's answer.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace testbed {

struct SetupPacket {
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  uint16_t length = 0;

  bool IsIn() const { return (requestType & 0x80) != 0; }
  uint8_t Type() const { return requestType >> 5 & 0x3; }  // 0 standard, 1 class, 2 vendor
  uint8_t Recipient() const { return requestType & 0x1F; }
  std::vector<uint8_t> Bytes() const;
  static SetupPacket FromBytes(std::span<const uint8_t> bytes);
  bool operator==(const SetupPacket&) const = default;
};

enum class ControlStatus { Ok, Stall, Fail, Gone };

struct ControlResult {
  ControlStatus status = ControlStatus::Ok;
  uint32_t transferred = 0;  // bytes of the data stage moved
  uint32_t delayMs = 0;      // the answer arrives this much later on the bus clock
};

}  // namespace testbed
