// The HID side of a chip that takes its register writes as HID output reports and gives its
// status as an input report (the 7J17): SET_REPORT on its HID interface is recorded in order,
// GET_REPORT is answered from a script of reports over the polls. Safe to use from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "ControlRequest.h"
#include "DeviceFile.h"

namespace testbed {

struct HidReport {
  uint16_t value = 0;  // report type << 8 | report id, as the request carried it
  std::vector<uint8_t> bytes;
  bool operator==(const HidReport&) const = default;
};

class HidReportModel {
 public:
  explicit HidReportModel(const std::optional<HidDescription>& hid);

  // Answers the requests it serves; nothing for the rest.
  std::optional<ControlResult> Answer(const SetupPacket& setup, std::span<uint8_t> data);

  // The input reports GET_REPORT answers from now on, each for its count of polls; the last
  // one (or one with count 0) answers every poll after.
  void ScriptInputReports(std::vector<HidInputStep> steps);
  std::vector<HidReport> OutputReports() const;
  size_t InputReportsRead() const;

  static constexpr uint8_t kGetReport = 0x01;
  static constexpr uint8_t kSetReport = 0x09;

 private:
  std::vector<uint8_t> NextInputReport();

  std::optional<uint8_t> interface_;
  mutable std::mutex mutex_;
  std::vector<HidInputStep> steps_;
  size_t step_ = 0;
  uint32_t usedOfStep_ = 0;
  size_t inputsRead_ = 0;
  std::vector<HidReport> outputs_;
};

}  // namespace testbed
