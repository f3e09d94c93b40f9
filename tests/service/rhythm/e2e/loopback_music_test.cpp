// Music mode against a private PulseAudio daemon: the real loopback capture of its null
// sink, frames seen through the recording HID stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "service/rhythm/lighting_run.h"
#include "support/components.h"
#include "support/fake_capture.h"
#include "support/hid_fixture.h"

namespace {

using namespace korvelServe::service::rhythm;
using namespace std::chrono_literals;

constexpr std::size_t kReportsPerFrame = 9;  // 6 x 21 LEDs of 0x1CA6:0x0103

// A frame is lit if any report in it has a non-zero colour byte; slot k holds its colour at bytes
// 5 + 4k to 7 + 4k, so k = 14 reads 61 to 63, and the fourth byte of each slot is not looked at. A
// trailing frame is read only as far as the writes go.
bool frame_lit(const std::vector<hid_recorder::Written>& writes, std::size_t frame) {
    for (std::size_t i = frame * kReportsPerFrame; i < (frame + 1) * kReportsPerFrame && i < writes.size(); ++i) {
        const auto& bytes = writes[i].bytes;
        for (std::size_t k = 0; k < 15; ++k) {
            if (bytes[5 + 4 * k] != 0 || bytes[6 + 4 * k] != 0 || bytes[7 + 4 * k] != 0) return true;
        }
    }
    return false;
}

class LoopbackMusic : public testing::Test {
protected:
    // One daemon, started with a sink, is shared by every test in the suite and deleted after the
    // last one.
    static void SetUpTestSuite() { pulse = new rhythm_test::PrivatePulse(true); }
    static void TearDownTestSuite() {
        delete pulse;
        pulse = nullptr;
    }
    void SetUp() override {
        // Each test is skipped, not failed, when the daemon did not come up.
        if (!pulse->ready()) GTEST_SKIP() << "no PulseAudio daemon could be started here";
        // Points the audio client at the private daemon; TearDown unsets it so later tests do not
        // inherit it.
        setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    }
    void TearDown() override { unsetenv("PULSE_SERVER"); }

    // Runs music mode on 0x1CA6:0x0103 with style 2 (dark in silence) while body runs.
    template <class Body>
    std::chrono::milliseconds run_while(Body body) {
        // The keyboard is scripted before the run starts, since the run opens it at once.
        rhythm_test::script_keyboard(0x1CA6, 0x0103);
        RunFlag stop = make_run_flag();
        // The flag is captured by value, so the run shares it without referring to this frame.
        auto run = std::async(std::launch::async, [stop] {
            return run_rhythm_mode(0x1CA6, 0x0103, "", 2, {}, stop);
        });
        body();
        // Latency is measured from the stop request until the future is ready.
        const auto asked = std::chrono::steady_clock::now();
        stop->store(true);
        EXPECT_EQ(run.wait_for(10s), std::future_status::ready);
        const auto stopped = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
        auto result = run.get();
        // A run that was stopped still returns its start message as the value, not an error.
        EXPECT_TRUE(result && result.value() == "Music rhythm mode started") << (result ? result.value() : result.error());
        EXPECT_EQ(hid_recorder::open_handles(), 0u);
        return stopped;
    }

    static rhythm_test::PrivatePulse* pulse;
};

rhythm_test::PrivatePulse* LoopbackMusic::pulse = nullptr;

TEST_F(LoopbackMusic, SilenceGivesDarkFramesAtTheBlockRate) {
    const auto stop_latency = run_while([] {
        // Waits for one whole frame first, so the two seconds after it are all at steady state.
        ASSERT_TRUE(rhythm_test::eventually([] { return hid_recorder::write_count() >= kReportsPerFrame; }, 10s));
        std::this_thread::sleep_for(2s);
    });
    const auto writes = hid_recorder::writes();
    // Integer division drops a partly written last frame.
    const std::size_t frames = writes.size() / kReportsPerFrame;
    ASSERT_GE(frames, 10u);
    for (std::size_t f = 0; f < frames; ++f) EXPECT_FALSE(frame_lit(writes, f)) << f;
    // 48 kHz stereo in blocks of 5120 samples: 18.75 frames a second.
    const double seconds = std::chrono::duration<double>(writes.back().at - writes.front().at).count();
    // Between the first and last write lie about frames - 1 frame intervals.
    const double rate = static_cast<double>(frames - 1) / seconds;
    // 30% either way accepts about 13.1 to 24.4 frames a second.
    EXPECT_NEAR(rate, 18.75, 18.75 * 0.3);
    EXPECT_LT(stop_latency, 500ms);
    std::printf("frame rate %.2f/s, stop after %lld ms\n", rate, static_cast<long long>(stop_latency.count()));
}

TEST_F(LoopbackMusic, APlayedToneLightsKeys) {
    run_while([] {
        ASSERT_TRUE(rhythm_test::eventually([] { return hid_recorder::write_count() >= kReportsPerFrame; }, 10s));
        // The tone's child process is kept in a variable, so it stays alive for the rest of the
        // body.
        rhythm_test::ChildProcess tone = pulse->play_tone(120, 3);
        ASSERT_TRUE(rhythm_test::eventually(
            [] {
                const auto writes = hid_recorder::writes();
                for (std::size_t f = 0; f < writes.size() / kReportsPerFrame; ++f) {
                    if (frame_lit(writes, f)) return true;
                }
                return false;
            },
            10s))
            << hid_recorder::write_count() / kReportsPerFrame << " dark frames; " << pulse->log();
    });
}

TEST(LoopbackMusicErrors, NoServerOrNoOutputDeviceIsReported) {
    // Started without a sink, so it connects but has no default output device.
    rhythm_test::PrivatePulse sinkless(false);
    // server, the platform's reason the error carries
    std::vector<std::pair<std::string, std::string>> servers{{"unix:/nonexistent/lighting-native", "Connection refused"}};
    // This case is added only when the sinkless daemon actually started.
    if (sinkless.ready()) servers.emplace_back(sinkless.server(), "no default sink");
    for (const auto& [server, reason] : servers) {
        setenv("PULSE_SERVER", server.c_str(), 1);
        rhythm_test::script_keyboard(0x1CA6, 0x0103);
        const auto result = run_rhythm_mode(0x1CA6, 0x0103, "", 1, {}, make_run_flag());
        ASSERT_FALSE(result) << server;
        // The platform's reason is wrapped in two prefixes, music mode's and the device lookup's.
        EXPECT_EQ(result.error(), "Music mode error: Failed to get default output device: " + reason) << server;
        EXPECT_EQ(hid_recorder::open_handles(), 0u);
    }
    unsetenv("PULSE_SERVER");
}

}  // namespace
