/*
 * Checks how plan_music_style picks a style and start-up reports per keyboard model, and what
 * run_rhythm_mode returns and writes for each kind of run, using the recording HID library, a fake
 * capture and a scripted screen.
 */
#include <gtest/gtest.h>

#include "service/rhythm/lighting_run.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::service::rhythm;

TEST(MusicStylePlan, AutomaticStyleFollowsTheControllerFamily) {
    struct Expected {
        std::uint8_t style;
        StartUpReports start_up;
    };
    const std::map<std::string, Expected> by_maker{
        {"Tollan", {5, StartUpReports::none}},          {"Wendal", {3, StartUpReports::mode_packet}},
        {"Quillon", {6, StartUpReports::start_frames}}, {"QuillonMini", {2, StartUpReports::start_frames}},
        {"Merrow", {4, StartUpReports::none}},          {"Pemba", {1, StartUpReports::none}},
    };
    // Covers every table row; at() throws for a maker missing from the map, which fails the test.
    for (const hid::KeyboardModelRow& row : hid::keyboard_model_table()) {
        const StylePlan plan = plan_music_style(kAutomaticStyle, row.vid, row.pid);
        const Expected& expected = by_maker.at(row.maker);
        EXPECT_EQ(plan.style, expected.style) << row.vid << ":" << row.pid;
        EXPECT_EQ(plan.start_up, expected.start_up) << row.vid << ":" << row.pid;
    }
    // This pair has no table row, since run_rhythm_mode cannot open it below, yet automatic
    // planning still gives style 4; a wholly unknown pair gives 0.
    EXPECT_EQ(plan_music_style(kAutomaticStyle, 0x3151, 0x5029).style, 4);
    EXPECT_EQ(plan_music_style(kAutomaticStyle, 0x1234, 0x5678).style, 0);
}

TEST(MusicStylePlan, ExplicitModesPickTheirStyleWithoutReports) {
    // Modes 0 to 7 pass through as the style; anything outside that range, negative or large,
    // falls back to 0.
    const std::pair<std::int32_t, std::uint8_t> cases[] = {{0, 0}, {3, 3}, {7, 7}, {8, 0}, {-3, 0}, {1000, 0}};
    for (const auto& [mode, style] : cases) {
        const StylePlan plan = plan_music_style(mode, 0x25AA, 0x1001);
        EXPECT_EQ(plan.style, style) << mode;
        EXPECT_EQ(plan.start_up, StartUpReports::none) << mode;
    }
}

struct RunCase {
    const char* what;
    std::uint16_t vid, pid;
    std::int32_t mode;
    std::optional<std::string> audio_error, screen_error;
    bool ok;
    const char* text;
    std::size_t start_up_writes;
};

TEST(LightingRun, ResultTextsAndStartUpReports) {
    // The unknown-model text lists the pair in decimal: 0x3151 is 12625 and 0x5029 is 20521. The
    // shadow case succeeds despite an audio error, so mode -2 does not open the capture.
    const RunCase cases[] = {
        {"unknown model", 0x3151, 0x5029, -1, {}, {}, false, "HID init failed: No device found with name: 12625,20521,", 0},
        {"start frames first", 0x391D, 0x2002, -1, {}, {}, true, "Music rhythm mode started", 8},
        {"mode packet first", 0x25AA, 0x1001, -1, {}, {}, true, "Music rhythm mode started", 1},
        {"explicit style", 0x25AA, 0x1001, 3, {}, {}, true, "Music rhythm mode started", 0},
        {"no audio", 0x1CA6, 0x0103, 2, "no server", {}, false,
         "Music mode error: Failed to get default output device: no server", 0},
        {"shadow", 0x1CA6, 0x0103, -2, "unused", {}, true, "Shadow mode started", 0},
        {"no display", 0x1CA6, 0x0103, -2, {}, "Cannot open display", false, "Shadow mode error: Cannot open display", 0},
    };
    for (const RunCase& c : cases) {
        rhythm_test::script_keyboard(c.vid, c.pid);
        auto audio = std::make_shared<rhythm_test::FakeAudio>();
        audio->open_error = c.audio_error;
        LightingFacilities facilities;
        facilities.music.open_capture = rhythm_test::fake_capture(audio);
        const std::optional<std::string> screen_error = c.screen_error;
        facilities.screen = [screen_error](os::ScreenRow&) { return screen_error; };
        RunFlag stop = make_run_flag();
        // The stop flag is set beforehand so each successful mode ends right after starting; the
        // no-display case leaves it clear, as its screen error ends the run.
        stop->store(c.screen_error.has_value() ? false : true);
        const auto result = run_rhythm_mode(c.vid, c.pid, "", c.mode, {255, 0, 0}, stop, facilities);
        ASSERT_EQ(result.ok(), c.ok) << c.what;
        EXPECT_EQ(c.ok ? result.value() : result.error(), c.text) << c.what;
        // Only start-up reports are written: 8 for start frames, 1 for a mode packet and none for
        // an explicit style.
        EXPECT_EQ(hid_recorder::write_count(), c.start_up_writes) << c.what;
        EXPECT_EQ(hid_recorder::open_handles(), 0u) << c.what;
    }
}

}  // namespace
