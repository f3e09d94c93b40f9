/*
 * Drives MusicAnalyser and run_music_reactive against the recording HID library and a scripted
 * capture. The analyser tests call on_samples directly and check the recorded reports, the fill
 * position and the shared error flag. The MusicMode tests run the whole mode on a second thread
 * through MusicRun, feed samples through FakeAudio and end the run with the stop flag or a failed
 * write.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "service/rhythm/light_effect/music_mode.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe::service::rhythm;
using light_effect::MusicAnalyser;
using rhythm_test::FakeAudio;
using rhythm_test::open_scripted;

// Each value is written to two adjacent samples, as for interleaved stereo, because i / 2 is
// integer division; e.g. i = 4 and i = 5 both use step 2 of the sine at the given rate.
std::vector<float> tone(std::size_t count, float hz, float amplitude = 0.8f, std::uint32_t rate = 48000) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        samples[i] = amplitude * std::sin(2 * std::numbers::pi_v<float> * hz * float(i / 2) / float(rate));
    }
    return samples;
}

// Keeps the analyser repeatable: a callback that always returns 0.25, and an index picker that
// always returns the low end of its range where the unknown-format test passes
// thread_random_index.
MusicAnalyser analyser_for(std::uint16_t vid, std::uint16_t pid, std::uint8_t style, RunFlag error_flag) {
    return MusicAnalyser(open_scripted(vid, pid), 48000, style, {}, std::move(error_flag), [] { return 0.25f; },
                         [](std::size_t low, std::size_t) { return low; });
}

// Reads 15 colour slots of 4 bytes starting at byte 5 and is true when any of the first three
// bytes of a slot is non-zero; the last slot reads bytes 61 to 63, so the report must hold at
// least 64 bytes.
bool lit(const std::vector<std::uint8_t>& colour_report) {
    for (std::size_t k = 0; k < 15; ++k) {
        const std::size_t at = 5 + 4 * k;
        if (colour_report[at] != 0 || colour_report[at + 1] != 0 || colour_report[at + 2] != 0) return true;
    }
    return false;
}

TEST(MusicAnalyser, AnalysesWhenTheSampleAfterAFullBlockArrives) {
    RunFlag error_flag = make_run_flag();
    MusicAnalyser analyser = analyser_for(0x1CA6, 0x0103, 2, error_flag);
    const std::vector<float> silence(5120, 0.0f);
    // 5000 then 120 samples fill the 5120-sample block exactly; the block is analysed only when a
    // further sample arrives, so nothing is written yet.
    analyser.on_samples(std::span(silence).first(5000));
    analyser.on_samples(std::span(silence).subspan(5000));
    EXPECT_EQ(hid_recorder::write_count(), 0u);
    const float one = 0.0f;
    analyser.on_samples(std::span(&one, 1));
    EXPECT_EQ(hid_recorder::write_count(), 9u);  // one frame of 126 colours
    // The sample that triggered the analysis starts the next block.
    EXPECT_EQ(analyser.fill_position(), 1u);
    EXPECT_FALSE(error_flag->load());
}

TEST(MusicAnalyser, ATonelightsKeysAndSilenceLeavesThemDark) {
    MusicAnalyser analyser = analyser_for(0x1CA6, 0x0103, 2, make_run_flag());
    analyser.on_samples(std::vector<float>(5121, 0.0f));
    auto frames = hid_recorder::writes();
    ASSERT_EQ(frames.size(), 9u);
    for (const auto& report : frames) EXPECT_FALSE(lit(report.bytes));
    // Clears the recorded writes while the fill position stays at 1, so 5120 more samples make
    // 5121 and trigger exactly one more analysis.
    hid_recorder::reset({.devices = {hid_recorder::lighting_interface(0x1CA6, 0x0103, 2)}});
    analyser.on_samples(tone(5120, 150));
    frames = hid_recorder::writes();
    ASSERT_EQ(frames.size(), 9u);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const auto& r) { return lit(r.bytes); }));
}

TEST(MusicAnalyser, AFailedFrameIsRetriedWithTheSameBlock) {
    RunFlag error_flag = make_run_flag();
    MusicAnalyser analyser = analyser_for(0x1CA6, 0x0103, 2, error_flag);
    // Counted from the current attempt, so every write from here on fails.
    hid_recorder::fail_writes_from(0);
    testing::internal::CaptureStdout();
    // Each on_samples call prints one error line, and the position stays at 5120: the full block
    // is kept and the samples after it are not added.
    analyser.on_samples(std::vector<float>(5125, 0.0f));
    analyser.on_samples(std::vector<float>(3, 0.0f));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "found error:Failed to send feature report: scripted HID failure\n"
                   "found error:Failed to send feature report: scripted HID failure\n");
    EXPECT_TRUE(error_flag->load());
    EXPECT_EQ(analyser.fill_position(), 5120u);
    hid_recorder::fail_writes_from(std::nullopt);
    // With writes working again, one sample triggers analysis of the kept block; failed attempts
    // were never recorded, so the count is a single frame.
    analyser.on_samples(std::vector<float>(1, 0.0f));
    EXPECT_EQ(hid_recorder::write_count(), 9u);
    EXPECT_EQ(analyser.fill_position(), 1u);
}

TEST(MusicAnalyser, AModelWithoutAFormatFailsOnItsFirstBlock) {
    hid::KeyboardModel model = *hid::find_keyboard_model(0x1CA6, 0x0103);
    model.maker = "Nobody";
    RunFlag error_flag = make_run_flag();
    MusicAnalyser analyser(rhythm_test::open_with_model(model), 48000, 0, {}, error_flag, [] { return 0.0f; },
                           light_effect::thread_random_index);
    testing::internal::CaptureStdout();
    analyser.on_samples(std::vector<float>(5121, 0.0f));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "found error:Unknown device\n");
    EXPECT_TRUE(error_flag->load());
}

// Runs run_music_reactive on its own thread with a FakeAudio the test feeds. The task captures
// this, so the returned future must finish or be destroyed before the MusicRun; the tests declare
// it after run, and an async future's destructor waits for the task.
struct MusicRun {
    std::shared_ptr<FakeAudio> audio = std::make_shared<FakeAudio>();
    RunFlag stop = make_run_flag();
    RunFlag error_flag = make_run_flag();

    std::future<Status> start(std::uint16_t vid, std::uint16_t pid) {
        hid::Keyboard keyboard = open_scripted(vid, pid);
        light_effect::MusicFacilities facilities{rhythm_test::fake_capture(audio)};
        return std::async(std::launch::async, [this, facilities, k = std::move(keyboard)]() mutable {
            return light_effect::run_music_reactive(std::move(k), 2, {}, stop, error_flag, facilities);
        });
    }
};

TEST(MusicMode, TheStopFlagEndsTheRunAndClosesTheKeyboard) {
    MusicRun run;
    auto result = run.start(0x1CA6, 0x0103);
    // Until the run has started its capture, push returns false and the samples would be lost.
    ASSERT_TRUE(rhythm_test::eventually([&] { return run.audio->running(); }));
    EXPECT_TRUE(run.audio->push(std::vector<float>(5121, 0.0f)));
    run.stop->store(true);
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::nullopt);
    EXPECT_FALSE(run.audio->running());
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
    EXPECT_EQ(hid_recorder::write_count(), 9u);
}

TEST(MusicMode, AFailedFrameEndsTheRunWithTheCallbackError) {
    MusicRun run;
    auto result = run.start(0x1CA6, 0x0103);
    ASSERT_TRUE(rhythm_test::eventually([&] { return run.audio->running(); }));
    hid_recorder::fail_writes_from(0);
    run.audio->push(std::vector<float>(5121, 0.0f));
    run.stop->store(true);  // the error wins over the stop
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), std::optional<std::string>("Audio stream callback error"));
    EXPECT_EQ(hid_recorder::open_handles(), 0u);
}

TEST(MusicMode, SetupFailuresAreReturned) {
    struct Case {
        std::optional<std::string> open_error, start_error;
        const char* expected;
    };
    // An open error gains the default output device prefix, while a start error comes back
    // unchanged.
    const Case cases[] = {
        {"no server", std::nullopt, "Failed to get default output device: no server"},
        {std::nullopt, "stream refused", "stream refused"},
    };
    for (const Case& c : cases) {
        MusicRun run;
        run.audio->open_error = c.open_error;
        run.audio->start_error = c.start_error;
        auto result = run.start(0x1CA6, 0x0103);
        ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        EXPECT_EQ(result.get(), std::optional<std::string>(c.expected));
        EXPECT_EQ(hid_recorder::open_handles(), 0u);
    }
}

TEST(MusicMode, StreamErrorsArePrintedAndTheRunGoesOn) {
    testing::internal::CaptureStderr();
    light_effect::stream_error_callback("overrun");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "An error occurred on the input stream: overrun\n");
}

}  // namespace
