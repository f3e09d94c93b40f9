// What a chip's volume register really does to the sound. The 7J14 and 7J17 registers count
// nominal 1 dB steps of 1/256 dB; the chip attenuates by its own curve, the level the driver
// shows for that register. A register between two points of the curve attenuates as the line
// between them; one beyond its ends as the end point.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace testbed {

// A register value and what the chip then attenuates, both in 1/256 dB.
struct VolumeCurvePoint {
  int16_t reg = 0;
  int16_t heard = 0;
};

// The points in the order of falling register values.
using VolumeCurve = std::span<const VolumeCurvePoint>;

// The curve of a chip by its name ("7J14": unit 9, "7J17": the output feature unit); none for
// a chip without one.
std::optional<VolumeCurve> FindVolumeCurve(std::string_view chip);

// What the chip attenuates at the register value, in dB.
double HeardDb(VolumeCurve curve, int16_t reg);

}  // namespace testbed
