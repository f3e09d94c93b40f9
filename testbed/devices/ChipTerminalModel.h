// The chip's switchable terminals as its vendor requests to the Audio Control interface reach
// them (wIndex: terminal id << 8 | interface): the jack list (IN 0x81, wValue 0x02FF: a count
// byte, then 8-byte entries), the type the output presents (IN 0x81, wValue 0x0800) and its
// selection (OUT 0x81), and the list of selectable types (IN 0x86, wValue 0x0800: a u16
// count, then 6-byte entries led by the type). What a terminal's description leaves out
// stays unanswered. Safe to use from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ControlRequest.h"
#include "DeviceFile.h"

namespace testbed {

class ChipTerminalModel {
 public:
  ChipTerminalModel(const std::vector<ChipTerminal>& terminals, uint8_t controlInterface);

  std::optional<ControlResult> Answer(const SetupPacket& setup, std::span<uint8_t> data);
  // The type a terminal presents now, 0 for a terminal it does not have.
  uint16_t CurrentType(uint8_t terminal) const;
  // The device changes what a terminal presents, or its jacks, on its own; false for a terminal
  // it does not have.
  bool SetCurrentType(uint8_t terminal, uint16_t type);
  bool SetJacks(uint8_t terminal, std::vector<uint8_t> entries);

 private:
  uint8_t controlInterface_;
  mutable std::mutex mutex_;
  std::map<uint8_t, ChipTerminal> terminals_;
};

}  // namespace testbed
