// The vendor side of a chip the class-compliant model leaves out: a register file read with
// vendor request 2 and written with request 1 (recipient "other", wValue the first register),
// or one at a time with request 0x81 (wIndex the register),
// with a log of the writes; and the vendor controls of feature units, announced in the unit's
// memory block (GET_MEM) and read and set with vendor GET_CUR and SET_CUR. A chip without
// registers in its description has no register file; its switchable terminals answer through
// ChipTerminalModel. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ChipTerminalModel.h"
#include "ControlRequest.h"
#include "DeviceFile.h"

namespace testbed {

struct RegisterWrite {
  uint16_t reg = 0;
  std::vector<uint8_t> bytes;
  bool operator==(const RegisterWrite&) const = default;
};

class ChipVendorModel {
 public:
  ChipVendorModel(const ChipDescription& chip, uint8_t controlInterface);

  // Answers the requests it serves; nothing for the rest.
  std::optional<ControlResult> Answer(const SetupPacket& setup, std::span<uint8_t> data);

  uint8_t Register(uint16_t reg) const;
  void SetRegister(uint16_t reg, uint8_t value);
  std::vector<RegisterWrite> RegisterWrites() const;
  std::optional<std::vector<uint8_t>> FeatureControl(uint8_t unit, uint8_t control) const;
  // The chip changes a vendor control of its own; false for one its description lacks.
  bool SetFeatureControl(uint8_t unit, uint8_t control, std::vector<uint8_t> current);
  ChipTerminalModel& Terminals() { return terminals_; }

  static constexpr uint8_t kRegisterRead = 2;
  static constexpr uint8_t kRegisterWrite = 1;
  static constexpr uint8_t kVersionRead = 0x81;  // the register wIndex names

 private:
  std::optional<ControlResult> RegisterRequest(const SetupPacket& setup, std::span<uint8_t> data);
  std::optional<ControlResult> MemoryRead(const SetupPacket& setup, std::span<uint8_t> data) const;
  std::optional<ControlResult> FeatureRequest(const SetupPacket& setup, std::span<uint8_t> data);
  std::vector<uint8_t> VendorBlock(uint8_t unit) const;

  uint8_t controlInterface_;
  bool hasRegisters_;
  mutable std::mutex mutex_;
  std::map<uint16_t, uint8_t> registers_;
  std::vector<RegisterWrite> writes_;
  std::map<std::pair<uint8_t, uint8_t>, std::vector<uint8_t>> featureControls_;  // (unit, control)
  ChipTerminalModel terminals_;
};

}  // namespace testbed
