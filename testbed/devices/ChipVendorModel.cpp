/*
 * Emulates the vendor side of a chip from its description. Answer routes each request in order.
 * Vendor requests to the "other" recipient go to the register file, whatever their wIndex. All
 * other requests must name the control interface in wIndex's low byte; then class GET_MEM reads a
 * unit's memory block, the terminal model gets a turn, and the remaining vendor interface requests
 * reach the feature controls. Registers, the write log and the feature controls share one mutex,
 * which the getters and setters also take.
 */
#include "ChipVendorModel.h"

#include <algorithm>
#include <cstring>

namespace testbed {
namespace {

constexpr uint8_t kVendorOtherIn = 0xC3;
constexpr uint8_t kVendorOtherOut = 0x43;
constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kVendorInterfaceIn = 0xC1;
constexpr uint8_t kVendorInterfaceOut = 0x41;
constexpr uint8_t kGetMem = 0x85;
constexpr uint8_t kGetCur = 0x81;
constexpr uint8_t kSetCur = 0x01;

// The unit's memory block as the driver reads it: bytes 16-17 its length, byte 18 the entry
// size, bytes 19-20 the master channel's vendor control bitmap.
constexpr size_t kBlockLengthAt = 16;
// Only bytes 16 to 20 of the block are filled; bytes 0 to 15 stay zero.
constexpr size_t kBlockBytes = 21;
constexpr uint8_t kEntryBytes = 2;

// Copies from offset from, clipped to what is left of the bytes, the buffer and wLength; an offset
// at or past the end moves nothing.
ControlResult Moved(std::span<uint8_t> data, const std::vector<uint8_t>& bytes, size_t from, uint16_t requested) {
  const size_t available = from < bytes.size() ? bytes.size() - from : 0;
  const size_t n = std::min({available, data.size(), static_cast<size_t>(requested)});
  if (n > 0) std::memcpy(data.data(), bytes.data() + from, n);
  return {ControlStatus::Ok, static_cast<uint32_t>(n), 0};
}

ControlResult Stall() { return {ControlStatus::Stall, 0, 0}; }

}  // namespace

ChipVendorModel::ChipVendorModel(const ChipDescription& chip, uint8_t controlInterface)
    : controlInterface_(controlInterface),
      hasRegisters_(!chip.registers.empty()),
      registers_(chip.registers),
      terminals_(chip.terminals, controlInterface) {
  // A unit and control given twice keep the last current value.
  for (const VendorFeatureControl& control : chip.featureControls)
    featureControls_[{control.unit, control.control}] = control.current;
}

std::optional<ControlResult> ChipVendorModel::Answer(const SetupPacket& setup, std::span<uint8_t> data) {
  // Register requests skip the interface check; a chip with no registers leaves them unanswered.
  if (setup.requestType == kVendorOtherIn || setup.requestType == kVendorOtherOut)
    return hasRegisters_ ? RegisterRequest(setup, data) : std::nullopt;
  if ((setup.index & 0xFF) != controlInterface_) return std::nullopt;
  if (setup.requestType == kClassInterfaceIn && setup.request == kGetMem) return MemoryRead(setup, data);
  // Terminals are tried before the feature controls, so a vendor interface request that the
  // terminal model takes never reaches FeatureRequest.
  if (auto answer = terminals_.Answer(setup, data)) return answer;
  if (setup.requestType == kVendorInterfaceIn || setup.requestType == kVendorInterfaceOut)
    return FeatureRequest(setup, data);
  return std::nullopt;
}

std::optional<ControlResult> ChipVendorModel::RegisterRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  // Each branch below moves this many bytes: wLength clipped to the buffer.
  const size_t length = std::min<size_t>(setup.length, data.size());
  if (setup.IsIn() && setup.request == kVersionRead) {
    // The 7J17 form: one register, named by wIndex.
    const auto it = registers_.find(setup.index);
    // Only the first byte carries the register; later bytes, and an unknown register, read as
    // zero.
    for (size_t i = 0; i < length; ++i) data[i] = it != registers_.end() && i == 0 ? it->second : 0;
    return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(length), 0};
  }
  if (setup.IsIn() && setup.request == kRegisterRead) {
    for (size_t i = 0; i < length; ++i) {
      // Reads consecutive registers starting at wValue, unknown ones as zero; the 16-bit cast
      // wraps, so reading 2 bytes at 0xFFFF gives registers 0xFFFF and 0x0000.
      const auto it = registers_.find(static_cast<uint16_t>(setup.value + i));
      data[i] = it != registers_.end() ? it->second : 0;
    }
    return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(length), 0};
  }
  if (!setup.IsIn() && setup.request == kRegisterWrite) {
    // Each write is applied byte by byte and logged once, under its first register, with all its
    // bytes.
    for (size_t i = 0; i < length; ++i) registers_[static_cast<uint16_t>(setup.value + i)] = data[i];
    writes_.push_back(
        {setup.value, std::vector<uint8_t>(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(length))});
    return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(length), 0};
  }
  return std::nullopt;
}

std::vector<uint8_t> ChipVendorModel::VendorBlock(uint8_t unit) const {
  uint16_t bitmap = 0;
  for (const auto& [key, value] : featureControls_)
    if (key.first == unit) bitmap = static_cast<uint16_t>(bitmap | 1u << ((key.second & 0x7F) - 1));
  // A unit with no vendor controls has no block, so GET_MEM for it goes unanswered.
  if (bitmap == 0) return {};
  std::vector<uint8_t> block(kBlockBytes, 0);
  block[kBlockLengthAt] = static_cast<uint8_t>(kBlockBytes);
  block[kBlockLengthAt + 2] = kEntryBytes;
  block[kBlockLengthAt + 3] = static_cast<uint8_t>(bitmap);
  block[kBlockLengthAt + 4] = static_cast<uint8_t>(bitmap >> 8);
  return block;
}

std::optional<ControlResult> ChipVendorModel::MemoryRead(const SetupPacket& setup, std::span<uint8_t> data) const {
  std::lock_guard lock(mutex_);
  // wIndex's high byte names the unit, and wValue is the offset into its block.
  const std::vector<uint8_t> block = VendorBlock(static_cast<uint8_t>(setup.index >> 8));
  if (block.empty()) return std::nullopt;
  // Offsets 0 to 20 are read; an offset of 21 or more stalls.
  if (setup.value >= block.size()) return Stall();
  return Moved(data, block, setup.value, setup.length);
}

std::optional<ControlResult> ChipVendorModel::FeatureRequest(const SetupPacket& setup, std::span<uint8_t> data) {
  std::lock_guard lock(mutex_);
  const uint8_t unit = static_cast<uint8_t>(setup.index >> 8);
  const uint8_t control = static_cast<uint8_t>(setup.value >> 8);
  const auto it = featureControls_.find({unit, control});
  if (it == featureControls_.end()) return std::nullopt;
  // The chip keeps one value per control, on the master channel.
  if ((setup.value & 0xFF) != 0) return Stall();
  // GET_CUR sends the stored value clipped to wLength; any other IN request on a known control
  // stalls.
  if (setup.IsIn()) return setup.request == kGetCur ? Moved(data, it->second, 0, setup.length) : Stall();
  // SET_CUR must carry exactly the stored value's length, so the host can never change a control's
  // size.
  if (setup.request != kSetCur || setup.length != it->second.size() || data.size() < it->second.size()) return Stall();
  it->second.assign(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(it->second.size()));
  return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(it->second.size()), 0};
}

uint8_t ChipVendorModel::Register(uint16_t reg) const {
  std::lock_guard lock(mutex_);
  const auto it = registers_.find(reg);
  return it != registers_.end() ? it->second : 0;
}

void ChipVendorModel::SetRegister(uint16_t reg, uint8_t value) {
  std::lock_guard lock(mutex_);
  registers_[reg] = value;
}

std::vector<RegisterWrite> ChipVendorModel::RegisterWrites() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, in the order the writes arrived.
  return writes_;
}

std::optional<std::vector<uint8_t>> ChipVendorModel::FeatureControl(uint8_t unit, uint8_t control) const {
  std::lock_guard lock(mutex_);
  const auto it = featureControls_.find({unit, control});
  if (it == featureControls_.end()) return std::nullopt;
  return it->second;
}

bool ChipVendorModel::SetFeatureControl(uint8_t unit, uint8_t control, std::vector<uint8_t> current) {
  std::lock_guard lock(mutex_);
  const auto it = featureControls_.find({unit, control});
  if (it == featureControls_.end()) return false;
  // Unlike SET_CUR from the host, this may change the value's length.
  it->second = std::move(current);
  return true;
}

}  // namespace testbed
