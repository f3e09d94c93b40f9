// Shadow mode against a private Xvfb screen painted in bands, through the real X11 capture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "service/rhythm/color/shadow_mode.h"
#include "service/rhythm/lighting_run.h"
#include "support/components.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::service::rhythm;
using namespace std::chrono_literals;

TEST(XvfbShadow, TheKeyboardFollowsThePaintedBands) {
    // A 640 by 360 screen painted in three bands, so the sampled left, centre and right pixels
    // fall in red, green and blue.
    rhythm_test::PrivateXvfb screen(640, 360);
    if (!screen.ready()) GTEST_SKIP() << "no Xvfb could be started here";
    ASSERT_TRUE(screen.paint_bands({0xFF0000, 0x00FF00, 0x0000FF}));
    setenv("DISPLAY", screen.display().c_str(), 1);
    auto sample = color::sample_screen_color();
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample.value(), (color::ScreenSample{{255, 0, 0}, {0, 255, 0}, {0, 0, 255}}));

    rhythm_test::script_keyboard(0x3151, 0x502F);
    RunFlag stop = make_run_flag();
    // Style -2 runs shadow mode, as the result text "Shadow mode started" confirms.
    auto run = std::async(std::launch::async, [stop] { return run_rhythm_mode(0x3151, 0x502F, "", -2, {}, stop); });
    ASSERT_TRUE(rhythm_test::eventually([] { return hid_recorder::write_count() >= 1; }, 10s));
    stop->store(true);
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    const auto result = run.get();
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result.value(), "Shadow mode started");
    const auto writes = hid_recorder::writes();
    ASSERT_FALSE(writes.empty());
    // The feature report carries the centre colour, green.
    EXPECT_EQ(writes[0].bytes, rhythm_test::padded(rhythm_test::bytes({0, 0x0E, 0, 255, 0}), 65));
    unsetenv("DISPLAY");
}

// Only the middle row is fetched, whole and in the screen's size; the rows beside it do not count.
TEST(XvfbShadow, TheCaptureIsTheMiddleRow) {
    // A 641 by 361 screen, whose middle row 361 / 2 = 180 is painted in a single colour over the
    // bands.
    rhythm_test::PrivateXvfb screen(641, 361);
    if (!screen.ready()) GTEST_SKIP() << "no Xvfb could be started here";
    ASSERT_TRUE(screen.paint_bands({0xFF0000, 0x00FF00, 0x0000FF}));
    ASSERT_TRUE(screen.paint_line(180, 0x102030));
    setenv("DISPLAY", screen.display().c_str(), 1);
    os::ScreenRow row;
    // nullopt means the capture succeeded.
    ASSERT_EQ(os::capture_middle_row(row), std::nullopt);
    EXPECT_EQ(row.width, 641u);
    EXPECT_EQ(row.height, 361u);
    ASSERT_EQ(row.rgba.size(), 641u * 4);
    for (std::size_t x = 0; x < row.width; ++x) {
        // Every pixel of the row has the painted line's colour with alpha 0xFF, so the bands above
        // and below are not mixed in.
        ASSERT_EQ(std::vector(row.rgba.begin() + 4 * x, row.rgba.begin() + 4 * x + 4), (std::vector<std::uint8_t>{0x10, 0x20, 0x30, 0xFF}))
            << x;
    }
    auto sample = color::sample_screen_color();
    ASSERT_TRUE(sample) << sample.error();
    // All three samples read the painted line, not the bands.
    EXPECT_EQ(sample.value(), (color::ScreenSample{{0x10, 0x20, 0x30}, {0x10, 0x20, 0x30}, {0x10, 0x20, 0x30}}));
    unsetenv("DISPLAY");
}

TEST(XvfbShadow, NoDisplayIsAShadowModeError) {
    // No X server answers on this display, so opening it fails and the error gains shadow mode's
    // prefix.
    setenv("DISPLAY", ":399", 1);
    rhythm_test::script_keyboard(0x1CA6, 0x0103);
    const auto result = run_rhythm_mode(0x1CA6, 0x0103, "", -2, {}, make_run_flag());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Shadow mode error: Cannot open display");
    unsetenv("DISPLAY");
}

}  // namespace
