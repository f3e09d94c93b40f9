// Wraps an angle in degrees into -180..180 as the effects' position setters do: whole turns
// are stepped off one at a time, and beyond one and a half turns a remainder takes them off
// first so that a huge angle costs no more than a small one.
#pragma once

#include <cmath>

inline float WrapDegrees(float angle) {
  if (std::fabs(angle) > 540.0f) angle = std::fmod(angle, 360.0f);
  while (angle > 180.0f) angle -= 360.0f;
  while (angle < -180.0f) angle += 360.0f;
  return angle;
}
