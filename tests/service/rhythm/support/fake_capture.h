// A scripted loopback capture: the test plays the capture thread and pushes the samples.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "os/loopback_capture.h"
#include "service/rhythm/lighting_run.h"

namespace rhythm_test {

struct FakeAudio {
    std::optional<std::string> open_error;
    std::optional<std::string> start_error;
    korvelServe::os::AudioFormat format{48000, 2};

    std::mutex mutex;
    korvelServe::os::LoopbackCapture::DataCallback on_data;
    korvelServe::os::LoopbackCapture::ErrorCallback on_error;
    bool started = false;
    bool stopped = false;

    // False when the stream is not (or no longer) running.
    bool push(std::span<const float> samples) {
        std::lock_guard lock(mutex);
        if (!started || stopped) return false;
        on_data(samples);
        return true;
    }
    bool running() {
        std::lock_guard lock(mutex);
        return started && !stopped;
    }
};

class FakeCapture final : public korvelServe::os::LoopbackCapture {
public:
    explicit FakeCapture(std::shared_ptr<FakeAudio> audio) : audio_(std::move(audio)) {}
    ~FakeCapture() override { stop(); }
    std::optional<std::string> open_default_output() override { return audio_->open_error; }
    korvelServe::os::AudioFormat format() const override { return audio_->format; }
    std::optional<std::string> start(DataCallback on_data, ErrorCallback on_error) override {
        if (audio_->start_error) return audio_->start_error;
        std::lock_guard lock(audio_->mutex);
        audio_->on_data = std::move(on_data);
        audio_->on_error = std::move(on_error);
        audio_->started = true;
        return std::nullopt;
    }
    void stop() override {
        std::lock_guard lock(audio_->mutex);
        audio_->stopped = true;
        audio_->on_data = nullptr;
    }

private:
    std::shared_ptr<FakeAudio> audio_;
};

inline korvelServe::os::LoopbackCaptureFactory fake_capture(std::shared_ptr<FakeAudio> audio) {
    return [audio] { return std::make_unique<FakeCapture>(audio); };
}

// The middle row of a 16 x 2 screen, enough for shadow mode's three samples.
inline std::optional<std::string> small_screen(korvelServe::os::ScreenRow& row) {
    row = {16, 2, std::vector<std::uint8_t>(16 * 4, 0x40)};
    return std::nullopt;
}

// Music mode with a capture that never delivers: the run keeps its keyboard until stopped.
inline korvelServe::service::rhythm::LightingFacilities quiet_facilities() {
    korvelServe::service::rhythm::LightingFacilities facilities;
    facilities.music.open_capture = [] { return std::make_unique<FakeCapture>(std::make_shared<FakeAudio>()); };
    facilities.screen = small_screen;
    return facilities;
}

// Polls until the condition holds; false after the deadline.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace rhythm_test
