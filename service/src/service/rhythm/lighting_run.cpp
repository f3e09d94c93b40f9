/*
 * Chooses and starts the lighting mode for an opened keyboard. The shadow mode runs directly; any
 * other mode is turned by plan_music_style into a style number and start-up reports, either 0 to 7
 * as given or, for kAutomaticStyle, from a vendor and product table. The start-up reports go out
 * before the music-reactive loop takes over the keyboard, and both paths block until their run
 * ends.
 */
#include "service/rhythm/lighting_run.h"

#include <array>
#include <initializer_list>

#include "service/rhythm/color/shadow_mode.h"

namespace korvelServe::service::rhythm {
namespace {

struct AutomaticStyleRow {
  std::uint16_t vid;
  std::initializer_list<std::uint16_t> pids;
  StartUpReports start_up;
  std::uint8_t style;
};

// vid, pids, reports sent first, style; the first matching row applies.
const std::array<AutomaticStyleRow, 8> kAutomaticStyles{{
    {0x1CA6, {0x0103, 0x0104, 0x0105}, StartUpReports::start_frames, 6},
    {0x258A, {0x024E, 0x024F, 0x026A, 0x027B, 0x027E, 0x027F}, StartUpReports::none, 5},
    {0x25AA, {0x1001}, StartUpReports::mode_packet, 3},
    {0x3151, {0x5029, 0x502D, 0x502F, 0x5038, 0x5054, 0x5055}, StartUpReports::none, 4},
    {0x391D, {0x2001}, StartUpReports::none, 4},
    {0x391D, {0x2002}, StartUpReports::start_frames, 2},
    {0x391D, {0x2003, 0x2004, 0x2005, 0x2006, 0x2A01, 0x2A02}, StartUpReports::none, 5},
    {0x391D, {0x2007}, StartUpReports::none, 1},
}};

// Rows are scanned in order and a vendor match alone does not stop the scan, because 0x391D
// spreads its products over several rows; a pair found in no row gives the default plan.
StylePlan automatic_style(std::uint16_t vid, std::uint16_t pid) {
  for (const AutomaticStyleRow& row : kAutomaticStyles) {
    if (row.vid != vid) continue;
    for (const std::uint16_t candidate : row.pids) {
      if (candidate == pid) return {row.style, row.start_up};
    }
  }
  return {};
}

// At most one kind of report is sent, and none sends nothing.
void send_start_up_reports(hid::Keyboard& keyboard, StartUpReports reports) {
  if (reports == StartUpReports::start_frames) hid::send_start_frames(keyboard);
  if (reports == StartUpReports::mode_packet) hid::send_mode_packet(keyboard);
}

}  // namespace

StylePlan plan_music_style(std::int32_t mode, std::uint16_t vid, std::uint16_t pid) {
  if (mode == kAutomaticStyle) return automatic_style(vid, pid);
  // Modes 0 to 7 select their style directly with no start-up reports; the automatic test comes
  // first, so it takes precedence over this range.
  if (mode >= 0 && mode <= 7) return {static_cast<std::uint8_t>(mode), StartUpReports::none};
  return {};
}

Outcome<std::string> run_rhythm_mode(std::uint16_t vid, std::uint16_t pid, const std::string& kb_name,
                                     std::int32_t mode, hid::RgbColor color, RunFlag stop,
                                     const LightingFacilities& facilities) {
  Outcome<hid::Keyboard> keyboard = hid::open_keyboard(vid, pid, kb_name);
  if (!keyboard) return error("HID init failed: " + keyboard.error());
  // The shadow check follows opening, so both modes start from the same opened keyboard, and a
  // shadow run never plans a style.
  if (mode == kShadowMode) {
    if (Status failure = color::run_shadow_mode(std::move(keyboard).value(), std::move(stop), facilities.screen)) {
      return error("Shadow mode error: " + *failure);
    }
    return std::string("Shadow mode started");
  }
  const RunFlag error_flag = make_run_flag();
  const StylePlan plan = plan_music_style(mode, vid, pid);
  // The start-up reports go before the music loop so they reach the keyboard ahead of the first
  // frame.
  send_start_up_reports(keyboard.value(), plan.start_up);
  if (Status failure = light_effect::run_music_reactive(std::move(keyboard).value(), plan.style, color, std::move(stop),
                                                        error_flag, facilities.music)) {
    return error("Music mode error: " + *failure);
  }
  return std::string("Music rhythm mode started");
}

}  // namespace korvelServe::service::rhythm
