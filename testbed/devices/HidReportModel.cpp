/*
 * Answers HID class control requests aimed at one interface of the chip. With no HID description,
 * interface_ stays empty and Answer declines every request. SET_REPORT payloads are appended to
 * outputs_ in arrival order. GET_REPORT is served from the step script through NextInputReport.
 * One mutex guards the script, its position and both records, so Answer, ScriptInputReports and
 * the readers can run on different threads.
 */
#include "HidReportModel.h"

#include <algorithm>
#include <cstring>

namespace testbed {
namespace {

constexpr uint8_t kClassInterfaceIn = 0xA1;
constexpr uint8_t kClassInterfaceOut = 0x21;

}  // namespace

HidReportModel::HidReportModel(const std::optional<HidDescription>& hid) {
  if (!hid) return;
  interface_ = hid->interfaceNumber;
  steps_ = hid->inputReports;
}

std::optional<ControlResult> HidReportModel::Answer(const SetupPacket& setup, std::span<uint8_t> data) {
  // The interface number is the low byte of wIndex; interface_ is set only in the constructor, so
  // it is read before locking.
  if (!interface_ || (setup.index & 0xFF) != *interface_) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Never more than both wLength and the caller's buffer.
  const size_t length = std::min<size_t>(setup.length, data.size());
  if (setup.requestType == kClassInterfaceOut && setup.request == kSetReport) {
    outputs_.push_back({setup.value, std::vector<uint8_t>(data.begin(), data.begin() + std::ptrdiff_t(length))});
    return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(length), 0};
  }
  if (setup.requestType == kClassInterfaceIn && setup.request == kGetReport) {
    // With no script, GET_REPORT stalls and does not count as a read.
    if (steps_.empty()) return ControlResult{ControlStatus::Stall, 0, 0};
    const std::vector<uint8_t> report = NextInputReport();
    const size_t n = std::min(length, report.size());
    if (n > 0) std::memcpy(data.data(), report.data(), n);
    ++inputsRead_;
    return ControlResult{ControlStatus::Ok, static_cast<uint32_t>(n), 0};
  }
  return std::nullopt;
}

std::vector<uint8_t> HidReportModel::NextInputReport() {
  // The reference stays valid because steps_ is not changed here. With steps {A, 2} and {B, 0},
  // the polls give A (used 1), then A (used 2, advance), then B on every poll after, since B is
  // last.
  const HidInputStep& step = steps_[step_];
  const bool last = step_ + 1 == steps_.size() || step.times == 0;
  if (!last && ++usedOfStep_ >= step.times) {
    ++step_;
    usedOfStep_ = 0;
  }
  return step.report;
}

void HidReportModel::ScriptInputReports(std::vector<HidInputStep> steps) {
  std::lock_guard lock(mutex_);
  steps_ = std::move(steps);
  // A new script always starts from its first step.
  step_ = 0;
  usedOfStep_ = 0;
}

std::vector<HidReport> HidReportModel::OutputReports() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

size_t HidReportModel::InputReportsRead() const {
  std::lock_guard lock(mutex_);
  return inputsRead_;
}

}  // namespace testbed
