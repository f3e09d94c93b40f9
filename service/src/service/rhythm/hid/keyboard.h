// An opened keyboard and the HID reports every lighting mode shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "service/rhythm/hid/keyboard_models.h"
#include "service/rhythm/outcome.h"

struct hid_device_;

namespace korvelServe::service::rhythm::hid {

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const RgbColor&, const RgbColor&) = default;
};

// [row][col] -> LED index, the position of that grid cell in the keyboard's colour list.
using LedIndexMap = std::vector<std::vector<std::size_t>>;

// Owns the open HID device of one keyboard; closing happens when it is dropped. Moved
// between threads, never shared, so its reports need no lock; opening and closing go
// through with_hid_library (hid_library.h).
class Keyboard {
 public:
  Keyboard(KeyboardModel model, hid_device_* device);
  Keyboard(Keyboard&& other) noexcept;
  Keyboard& operator=(Keyboard&& other) noexcept;
  Keyboard(const Keyboard&) = delete;
  Keyboard& operator=(const Keyboard&) = delete;
  ~Keyboard();

  const KeyboardModel& model() const { return model_; }

  // Output report through hid_write; the error is the library's description.
  Status write(std::span<const std::uint8_t> report);
  Status send_feature_report(std::span<const std::uint8_t> report);

 private:
  void close();

  KeyboardModel model_;
  hid_device_* device_ = nullptr;
};

Outcome<Keyboard> open_keyboard(std::uint16_t vid, std::uint16_t pid, const std::string& kb_name);

// 15 LEDs per 65-byte report, in list order.
Status send_color_reports(Keyboard& keyboard, std::span<const RgbColor> colors);

// Write failures of these three are ignored: they prepare or clear the keyboard only.
void send_start_frames(Keyboard& keyboard);
void send_clear_frames(Keyboard& keyboard);
void send_mode_packet(Keyboard& keyboard);

LedIndexMap build_led_index_map(std::size_t rows, std::size_t cols, std::uint8_t led_order);

// The reports themselves, for callers that need the bytes without a device.
using Report = std::vector<std::uint8_t>;
std::vector<Report> build_color_reports(std::span<const RgbColor> colors);
std::vector<Report> build_start_frames();
std::vector<Report> build_clear_frames();
Report build_mode_packet();

}  // namespace korvelServe::service::rhythm::hid
