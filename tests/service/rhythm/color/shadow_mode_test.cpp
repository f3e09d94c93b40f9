/*
 * Tests screen colour sampling and shadow mode against a fake capture callback. PaintedScreen
 * hands out an os::ScreenCapture that fills a black middle row with three coloured pixels and
 * counts its calls, or returns a failure text once one is set. sample_screen_color is checked to
 * read exactly those pixels and to refuse failed, empty and short rows. run_shadow_mode is driven
 * on scripted keyboards with the stop flag set before the start, set during its pause, or with a
 * failing capture, and the recorded HID writes are compared with the reports expected for each
 * keyboard.
 */
#include <gtest/gtest.h>

#include <future>

#include "service/rhythm/color/shadow_mode.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe;
using namespace korvelServe::service::rhythm;
using color::ScreenSample;
using hid::RgbColor;

// Every channel differs between the three colours, so any swap of left, centre and right shows up
// in the comparisons.
constexpr RgbColor kLeft{10, 20, 30}, kCentre{40, 50, 60}, kRight{70, 80, 90};

// A screen's middle row with a colour only at the three sampled pixels, counting its captures.
struct PaintedScreen {
    // At 1920 wide the sampled pixels sit at x = 480, 960 and 1440.
    std::uint32_t width = 1920, height = 1080;
    // Atomic because in the async test the capture runs on the shadow-mode thread while the test
    // thread reads the count.
    std::atomic<int> captures{0};
    std::optional<std::string> failure;

    // The callback captures this, so the PaintedScreen must outlive every call made through it.
    os::ScreenCapture capture() {
        return [this](os::ScreenRow& row) -> std::optional<std::string> {
            ++captures;
            if (failure) return failure;
            // Four bytes per pixel, all zero, so every unpainted pixel is black with zero alpha.
            row = {width, height, std::vector<std::uint8_t>(std::size_t{width} * 4, 0)};
            paint(row, width / 2 - width / 4, kLeft);
            paint(row, width / 2, kCentre);
            paint(row, width / 2 + width / 4, kRight);
            return std::nullopt;
        };
    }
    // Writes one RGBA pixel at byte offset x * 4, with alpha forced to 0xFF.
    static void paint(os::ScreenRow& row, std::uint32_t x, RgbColor c) {
        const std::size_t at = std::size_t{x} * 4;
        row.rgba[at] = c.r, row.rgba[at + 1] = c.g, row.rgba[at + 2] = c.b, row.rgba[at + 3] = 0xFF;
    }
};

TEST(ScreenSampling, ReadsThreePixelsAcrossTheMiddle) {
    PaintedScreen screen;
    auto sample = color::sample_screen_color(screen.capture());
    ASSERT_TRUE(sample) << sample.error();
    EXPECT_EQ(sample.value(), (ScreenSample{kLeft, kCentre, kRight}));
    screen.failure = "Cannot open display";
    EXPECT_EQ(color::sample_screen_color(screen.capture()).error(), "Cannot open display");
    // A row with no width and no bytes must be refused rather than indexed.
    const os::ScreenCapture empty = [](os::ScreenRow& row) -> std::optional<std::string> {
        row = {};
        return std::nullopt;
    };
    EXPECT_FALSE(color::sample_screen_color(empty));
    const os::ScreenCapture short_row = [](os::ScreenRow& row) -> std::optional<std::string> {
        // The buffer holds 1919 pixels for a width of 1920; pixel 1440 still lies inside it, so a
        // refusal here comes from the length not matching the width.
        row = {1920, 1080, std::vector<std::uint8_t>(1919 * 4)};
        return std::nullopt;
    };
    EXPECT_FALSE(color::sample_screen_color(short_row));
}

TEST(ShadowMode, AStopFlagSetAtTheStartSendsNothing) {
    PaintedScreen screen;
    RunFlag stop = make_run_flag();
    // Set before the call, so the mode must leave before its first capture or write.
    stop->store(true);
    testing::internal::CaptureStdout();
    EXPECT_EQ(color::run_shadow_mode(rhythm_test::open_scripted(0x1CA6, 0x0103), stop, screen.capture()), std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shadow mode received stop signal, exiting...\n");
    EXPECT_EQ(screen.captures.load(), 0);
    // No write and no open handle: the keyboard is closed even though nothing was sent.
    EXPECT_EQ(hid_recorder::write_count(), 0u);
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

TEST(ShadowMode, EachFamilyGetsItsReportAndAStopDuringThePauseEndsIt) {
    struct Case {
        std::uint16_t vid, pid;
        std::size_t reports_per_cycle;
    };
    // The first keyboard takes one report per cycle, the second nine.
    for (const Case& c : {Case{0x3151, 0x502F, 1}, Case{0x1CA6, 0x0103, 9}}) {
        PaintedScreen screen;
        RunFlag stop = make_run_flag();
        hid::Keyboard keyboard = rhythm_test::open_scripted(c.vid, c.pid);
        testing::internal::CaptureStdout();
        // The keyboard is moved into the task while screen and stop are taken by reference; the
        // std::async future blocks in its destructor, so those references outlive the run.
        auto run = std::async(std::launch::async, [&, k = std::move(keyboard)]() mutable {
            return color::run_shadow_mode(std::move(k), stop, screen.capture());
        });
        // Waiting for one whole cycle, then stopping, lands the stop in the pause that follows it.
        ASSERT_TRUE(rhythm_test::eventually([&] { return hid_recorder::write_count() >= c.reports_per_cycle; }));
        stop->store(true);
        ASSERT_EQ(run.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(run.get(), std::nullopt);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Shadow mode received stop signal during sleep, exiting...\n");
        // A single capture shows no second cycle began before the stop was seen.
        EXPECT_EQ(screen.captures.load(), 1);
        const auto written = hid_recorder::writes();
        ASSERT_EQ(written.size(), c.reports_per_cycle);
        EXPECT_EQ(hid_recorder::open_handles(), 0u);
        if (c.reports_per_cycle == 1) {
            EXPECT_EQ(written[0].kind, hid_recorder::Kind::feature);
            // Report id 0, command 0x0E, then the centre colour only, padded to 65 bytes.
            EXPECT_EQ(written[0].bytes, rhythm_test::padded(rhythm_test::bytes({0, 0x0E, 40, 50, 60}), 65));
            continue;
        }
        // Six rows of 21 keys: 5 left, 5 centre, 11 right, built with the same builder as the
        // reports are compared against.
        std::vector<RgbColor> frame;
        for (int r = 0; r < 6; ++r) {
            frame.insert(frame.end(), 5, kLeft);
            frame.insert(frame.end(), 5, kCentre);
            frame.insert(frame.end(), 11, kRight);
        }
        const auto expected = hid::build_color_reports(frame);
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(written[i].bytes, expected[i]);
    }
}

TEST(ShadowMode, ACaptureFailureEndsTheModeWithItsText) {
    PaintedScreen screen;
    screen.failure = "Cannot open display";
    // The capture's failure text becomes the mode's result, and the keyboard is still closed.
    EXPECT_EQ(color::run_shadow_mode(rhythm_test::open_scripted(0x3151, 0x502F), make_run_flag(), screen.capture()),
              std::optional<std::string>("Cannot open display"));
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

}  // namespace
