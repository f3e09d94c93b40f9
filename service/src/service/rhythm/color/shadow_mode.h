// Shadow mode: the keyboard follows the colour of the middle of the first monitor.
#pragma once

#include "os/screen_capture.h"
#include "service/rhythm/hid/keyboard.h"
#include "service/rhythm/outcome.h"
#include "service/rhythm/run_flag.h"

namespace korvelServe::service::rhythm::color {

struct ScreenSample {
  hid::RgbColor left, centre, right;
  friend bool operator==(const ScreenSample&, const ScreenSample&) = default;
};

Outcome<ScreenSample> sample_screen_color(const os::ScreenCapture& capture = os::capture_middle_row);

// Each row: 5 x left, 5 x centre, the rest right; send errors are ignored.
void send_shadow_frame(hid::Keyboard& keyboard, const ScreenSample& sample);

// Loops until the stop flag is seen; fails only when the screen cannot be sampled.
Status run_shadow_mode(hid::Keyboard keyboard, RunFlag stop, const os::ScreenCapture& capture = os::capture_middle_row);

}  // namespace korvelServe::service::rhythm::color
