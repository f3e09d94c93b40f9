// Real components the end-to-end lighting tests start for themselves: a private PulseAudio
// daemon with a null sink, an Xvfb screen, child programs. Each has a deadline and is ended
// when the test is done.
#pragma once

#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace rhythm_test {

bool program_exists(const std::string& name);

class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child program; SIGTERM (then SIGKILL) when dropped.
class ChildProcess {
public:
    ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::filesystem::path& output);
    ChildProcess(ChildProcess&& other) noexcept;
    ~ChildProcess();
    pid_t pid() const { return pid_; }
    bool running();
    // Exit status after waiting at most the deadline; none when it did not end.
    std::optional<int> wait(std::chrono::milliseconds deadline);

private:
    pid_t pid_ = -1;
};

// Runs a program to its end within the deadline; its exit status or none.
std::optional<int> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {},
                               std::chrono::milliseconds deadline = std::chrono::seconds(20));

class PrivatePulse {
public:
    // with_sink false starts a server that has no output device at all.
    explicit PrivatePulse(bool with_sink = true);
    bool ready() const { return ready_; }
    std::string server() const { return "unix:" + (dir_.path() / "native").string(); }
    // Plays a 48 kHz stereo sine into the default sink for the given seconds (in the background).
    ChildProcess play_tone(double hz, double seconds);
    std::string log() const;

private:
    TempDir dir_;
    std::optional<ChildProcess> daemon_;
    bool ready_ = false;
};

class PrivateXvfb {
public:
    PrivateXvfb(int width, int height);
    bool ready() const { return ready_; }
    const std::string& display() const { return display_; }
    // Fills the screen with vertical bands of the given colours (0xRRGGBB), left to right.
    bool paint_bands(const std::vector<unsigned long>& colours);
    // Draws one horizontal line across the screen at row y.
    bool paint_line(int y, unsigned long colour);

private:
    struct Rectangle {
        int x, y, width, height;
        unsigned long colour;
    };
    bool fill(const std::vector<Rectangle>& rectangles);

    TempDir dir_;
    std::string display_;
    std::optional<ChildProcess> server_;
    int width_, height_;
    bool ready_ = false;
};

}  // namespace rhythm_test
