#pragma once
// Float form values turned into integers the way the headset routes store them.
#include <cmath>
#include <cstdint>
#include <limits>

namespace korvelServe {

// Truncates toward zero, saturating at the 32-bit bounds; NaN gives 0.
inline std::int32_t saturating_i32(float value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// Clamps to -128..127, then truncates toward zero; NaN gives 0.
inline std::int8_t clamped_i8(float value) {
  if (std::isnan(value)) return 0;
  return static_cast<std::int8_t>(std::fmax(-128.0f, std::fmin(127.0f, value)));
}

}  // namespace korvelServe
