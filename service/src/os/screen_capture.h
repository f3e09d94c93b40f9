// Capture of the first monitor's middle row (y = height / 2) as 8-bit RGBA pixels. Shadow
// mode samples that row only, so the rest of the screen is never fetched from the server.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvelServe::os {

struct ScreenRow {
  std::uint32_t width = 0;         // of the monitor, and so of the row
  std::uint32_t height = 0;        // of the monitor
  std::vector<std::uint8_t> rgba;  // the row, 4 bytes a pixel
};

// Fills the row or answers why it could not.
using ScreenCapture = std::function<std::optional<std::string>(ScreenRow&)>;

// The middle row of the first monitor (as RandR lists them) of the default screen of $DISPLAY.
std::optional<std::string> capture_middle_row(ScreenRow& row);

}  // namespace korvelServe::os
