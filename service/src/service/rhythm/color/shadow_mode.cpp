/*
 * Runs shadow mode: each pass captures one screen row, picks three pixels from it and sends them
 * to the keyboard, then pauses in 100 ms steps while watching the stop flag. Models picked by
 * takes_shadow_report get one feature report with the centre colour. All other models get a full
 * grid frame of three vertical bands.
 */
#include "service/rhythm/color/shadow_mode.h"

#include <array>
#include <chrono>
#include <thread>
#include <vector>

#include "service/rhythm/console.h"

namespace korvelServe::service::rhythm::color {
namespace {

using hid::RgbColor;

constexpr auto kPollInterval = std::chrono::milliseconds(100);
constexpr int kMerrowPauses = 10;
constexpr int kFramePauses = 6;
constexpr std::size_t kBandWidth = 5;

bool takes_shadow_report(const hid::KeyboardModel& model) {
  // Only these IDs take the single-colour report; every other model gets send_shadow_frame.
  return (model.vid == 0x391D && model.pid == 0x2001) || model.vid == 0x3151;
}

RgbColor pixel(const os::ScreenRow& row, std::uint32_t x) {
  // Four bytes per pixel in RGBA order; the alpha byte is dropped.
  const std::size_t at = std::size_t{x} * 4;
  return {row.rgba[at], row.rgba[at + 1], row.rgba[at + 2]};
}

void send_shadow_report(hid::Keyboard& keyboard, const ScreenSample& sample) {
  std::array<std::uint8_t, 65> report{};
  report[1] = 0x0E;
  report[2] = sample.centre.r;
  report[3] = sample.centre.g;
  report[4] = sample.centre.b;
  (void)keyboard.send_feature_report(report);
}

// True when the stop flag was seen during the pause.
bool pause_unless_stopped(const RunFlag& stop, int pauses) {
  // The flag is tested before each 100 ms sleep, so a stop is seen within about that time; after
  // the last sleep, the caller's loop tests it again.
  for (int i = 0; i < pauses; ++i) {
    if (stop->load()) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

}  // namespace

Outcome<ScreenSample> sample_screen_color(const os::ScreenCapture& capture) {
  os::ScreenRow row;  // y = H / 2
  if (auto failure = capture(row)) return error(*failure);
  // This size check guarantees that every pixel picked below lies inside rgba.
  if (row.width == 0 || row.height == 0 || row.rgba.size() < std::size_t{row.width} * 4) {
    return error("The captured screen image is empty");
  }
  // For a width of 1920 the samples sit at x = 480, 960 and 1440; for a width of 1, all three sit
  // at x = 0.
  const std::uint32_t centre = row.width / 2, quarter = row.width / 4;
  return ScreenSample{pixel(row, centre - quarter), pixel(row, centre), pixel(row, centre + quarter)};
}

void send_shadow_frame(hid::Keyboard& keyboard, const ScreenSample& sample) {
  const std::size_t rows = keyboard.model().rows, cols = keyboard.model().cols;
  std::vector<RgbColor> frame;
  frame.reserve(rows * cols);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      // Columns 0 to 4 take left, 5 to 9 take centre and the rest take right, so a 15-column model
      // shows three equal bands.
      frame.push_back(c < kBandWidth ? sample.left : c < 2 * kBandWidth ? sample.centre : sample.right);
    }
  }
  (void)hid::send_color_reports(keyboard, frame);
}

Status run_shadow_mode(hid::Keyboard keyboard, RunFlag stop, const os::ScreenCapture& capture) {
  const bool shadow_report = takes_shadow_report(keyboard.model());
  for (;;) {
    if (stop->load()) {
      print_out("Shadow mode received stop signal, exiting...");
      break;
    }
    Outcome<ScreenSample> sample = sample_screen_color(capture);
    if (!sample) return sample.error();
    if (shadow_report)
      send_shadow_report(keyboard, sample.value());
    else
      send_shadow_frame(keyboard, sample.value());
    // Ten pauses give about one second between single-colour reports; six give about 600 ms
    // between frames.
    if (pause_unless_stopped(stop, shadow_report ? kMerrowPauses : kFramePauses)) {
      print_out("Shadow mode received stop signal during sleep, exiting...");
      break;
    }
  }
  return std::nullopt;
}

}  // namespace korvelServe::service::rhythm::color
