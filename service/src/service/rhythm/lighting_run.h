// One lighting run: opens the keyboard, picks shadow or music mode and runs it to the end.
#pragma once

#include <cstdint>
#include <string>

#include "os/screen_capture.h"
#include "service/rhythm/hid/keyboard.h"
#include "service/rhythm/light_effect/music_mode.h"
#include "service/rhythm/outcome.h"
#include "service/rhythm/run_flag.h"

namespace korvelServe::service::rhythm {

struct LightingFacilities {
  light_effect::MusicFacilities music;
  os::ScreenCapture screen = os::capture_middle_row;
};

enum class StartUpReports { none, start_frames, mode_packet };

struct StylePlan {
  std::uint8_t style = 0;
  StartUpReports start_up = StartUpReports::none;
};

inline constexpr std::int32_t kShadowMode = -2;
inline constexpr std::int32_t kAutomaticStyle = -1;

// The effect style and start-up reports a music-mode request gets.
StylePlan plan_music_style(std::int32_t mode, std::uint16_t vid, std::uint16_t pid);

// The success or error text of the run, once it has ended.
Outcome<std::string> run_rhythm_mode(std::uint16_t vid, std::uint16_t pid, const std::string& kb_name,
                                     std::int32_t mode, hid::RgbColor color, RunFlag stop,
                                     const LightingFacilities& facilities = {});

}  // namespace korvelServe::service::rhythm
