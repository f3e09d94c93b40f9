// The fixed table of supported keyboards: where their lighting interface sits, which
// controller family drives them and the shape of their LED grid.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace korvelServe::service::rhythm::hid {

struct KeyboardModel {
  std::string name;       // descriptive only
  std::string interface;  // fragment the lighting interface's path must contain
  std::string maker;      // controller family; picks the music-mode report format
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::size_t fft_size = 0;  // samples per analysis block in music mode
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint8_t wired = 0;      // 1 wired, 0 wireless receiver
  std::uint8_t led_order = 0;  // 1 column by column, otherwise row by row
};

struct KeyboardModelRow {
  const char* name;
  const char* interface;
  const char* maker;
  std::size_t rows;
  std::size_t cols;
  std::size_t fft_size;
  std::uint16_t vid;
  std::uint16_t pid;
  std::uint8_t wired;
  std::uint8_t led_order;
};

std::span<const KeyboardModelRow> keyboard_model_table();

// First row in table order with both ids equal.
std::optional<KeyboardModel> find_keyboard_model(std::uint16_t vid, std::uint16_t pid);

}  // namespace korvelServe::service::rhythm::hid
