// Music-mode frames in the report format of each keyboard controller family.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/rhythm/hid/keyboard.h"
#include "service/rhythm/outcome.h"

namespace korvelServe::service::rhythm::hid {

enum class ReportChannel { output, feature };

struct FrameReport {
  ReportChannel channel = ReportChannel::output;
  Report bytes;
  bool failure_ignored = false;              // a preamble whose loss does not end the frame
  std::chrono::milliseconds pause_after{0};  // the controller needs time between packets
};

struct MusicFrame {
  std::vector<FrameReport> reports;
  std::string error_prefix;  // put before the HID error of the first failed report
};

// Replaces every lit colour by the request colour (unless it is black); Merrow keyboards
// keep their computed levels.
void apply_request_tint(const KeyboardModel& model, std::span<RgbColor> colors, RgbColor request);

// Reports of one frame for the model's family; an error for a family without a format.
Outcome<MusicFrame> build_music_frame(const KeyboardModel& model, std::span<const RgbColor> colors);

// Tint, build and write one frame; the first failed write ends it.
Status write_music_frame(Keyboard& keyboard, std::span<RgbColor> colors, RgbColor request);

}  // namespace korvelServe::service::rhythm::hid
