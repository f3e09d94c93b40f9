/*
 * Serves the vendor requests that a chip's switchable terminals answer on the Audio Control
 * interface. The constructor keys the terminals by id. Answer first checks the request type and
 * the interface in wIndex's low byte, then finds the terminal named by wIndex's high byte under
 * the mutex. For OUT it stores the selected type; for IN it builds the reply and copies it.
 * CurrentType and the setters use the same map and lock, so a change made from the device side
 * shows in later answers.
 */
#include "ChipTerminalModel.h"

#include <algorithm>
#include <cstring>

namespace testbed {
namespace {

constexpr uint8_t kVendorInterfaceIn = 0xC1;
constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint8_t kCurrent = 0x81;
constexpr uint8_t kTypeList = 0x86;
constexpr uint16_t kValueType = 0x0800;
constexpr uint16_t kValueJacks = 0x02FF;
constexpr size_t kTypeEntryBytes = 6;

// Copies as much of the reply as both the buffer and wLength allow: a 14-byte type list asked for
// with wLength 2 sends only its count.
ControlResult Moved(std::span<uint8_t> data, const std::vector<uint8_t>& bytes, uint16_t requested) {
  const size_t n = std::min({bytes.size(), data.size(), static_cast<size_t>(requested)});
  if (n > 0) std::memcpy(data.data(), bytes.data(), n);
  return {ControlStatus::Ok, static_cast<uint32_t>(n), 0};
}

std::vector<uint8_t> Word(uint16_t value) { return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)}; }

}  // namespace

ChipTerminalModel::ChipTerminalModel(const std::vector<ChipTerminal>& terminals, uint8_t controlInterface)
    : controlInterface_(controlInterface) {
  // A repeated id keeps the last terminal given.
  for (const ChipTerminal& terminal : terminals) terminals_[terminal.id] = terminal;
}

std::optional<ControlResult> ChipTerminalModel::Answer(const SetupPacket& setup, std::span<uint8_t> data) {
  if ((setup.requestType != kVendorInterfaceIn && setup.requestType != kVendorInterfaceOut) ||
      (setup.index & 0xFF) != controlInterface_)
    return std::nullopt;
  std::lock_guard lock(mutex_);
  const auto found = terminals_.find(static_cast<uint8_t>(setup.index >> 8));
  if (found == terminals_.end()) return std::nullopt;
  ChipTerminal& terminal = found->second;
  if (!setup.IsIn()) {
    // Only selecting the presented type is taken, on a terminal that has one (nonzero), with
    // exactly two bytes; any other OUT request goes unanswered rather than stalled.
    if (setup.request != kCurrent || setup.value != kValueType || terminal.current == 0 || setup.length != 2 ||
        data.size() < 2)
      return std::nullopt;
    // Stored little-endian: data bytes 02 06 select type 0x0602.
    terminal.current = static_cast<uint16_t>(data[0] | data[1] << 8);
    return ControlResult{ControlStatus::Ok, 2, 0};
  }
  std::vector<uint8_t> answer;
  if (setup.request == kCurrent && setup.value == kValueType && terminal.current != 0) {
    answer = Word(terminal.current);
  } else if (setup.request == kCurrent && setup.value == kValueJacks && !terminal.jacks.empty()) {
    // The count is of whole entries: 16 jack bytes give a count of 2 and a 17-byte reply.
    answer.push_back(static_cast<uint8_t>(terminal.jacks.size() / kChipJackEntryBytes));
    answer.insert(answer.end(), terminal.jacks.begin(), terminal.jacks.end());
  } else if (setup.request == kTypeList && setup.value == kValueType && !terminal.types.empty()) {
    // Two types give a count of 2 and then two 6-byte entries, each the type little-endian
    // followed by four zero bytes: 14 bytes in all.
    answer = Word(static_cast<uint16_t>(terminal.types.size()));
    for (uint16_t type : terminal.types) {
      const std::vector<uint8_t> entry = Word(type);
      answer.insert(answer.end(), entry.begin(), entry.end());
      answer.resize(answer.size() + kTypeEntryBytes - entry.size());
    }
  } else {
    return std::nullopt;
  }
  return Moved(data, answer, setup.length);
}

uint16_t ChipTerminalModel::CurrentType(uint8_t terminal) const {
  std::lock_guard lock(mutex_);
  const auto found = terminals_.find(terminal);
  return found != terminals_.end() ? found->second.current : 0;
}

bool ChipTerminalModel::SetCurrentType(uint8_t terminal, uint16_t type) {
  std::lock_guard lock(mutex_);
  const auto found = terminals_.find(terminal);
  if (found == terminals_.end()) return false;
  // Setting 0 makes Answer stop serving the type requests for this terminal, because it treats 0
  // as no presented type.
  found->second.current = type;
  return true;
}

bool ChipTerminalModel::SetJacks(uint8_t terminal, std::vector<uint8_t> entries) {
  std::lock_guard lock(mutex_);
  const auto found = terminals_.find(terminal);
  if (found == terminals_.end()) return false;
  found->second.jacks = std::move(entries);
  return true;
}

}  // namespace testbed
