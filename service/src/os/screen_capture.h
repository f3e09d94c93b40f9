// Capture of the first monitor as 8-bit RGBA pixels.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvelServe::os {

struct ScreenImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // row after row, 4 bytes a pixel
};

// Fills the image or answers why it could not.
using ScreenCapture = std::function<std::optional<std::string>(ScreenImage&)>;

// The root window of the default screen of $DISPLAY.
std::optional<std::string> capture_first_monitor(ScreenImage& image);

}  // namespace korvelServe::os
