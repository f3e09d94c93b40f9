/*
 * Starts the real programs the end-to-end tests need, each as a ChildProcess spawned with a merged
 * environment and its output sent to a file. PrivatePulse writes a config into its own temporary
 * directory, runs pulseaudio there and is ready once pactl answers. PrivateXvfb looks for a free
 * display number and paints through Xlib. Each server sits in an optional ChildProcess, so
 * dropping its owner terminates it, and ready() stays false when the program is missing or never
 * answered.
 */
#include "components.h"

#include <X11/Xlib.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// The process environment, which environment_with copies into every child.
extern char** environ;

namespace rhythm_test {
namespace {

// Checks the condition before the clock, so it runs at least once even with a zero deadline, then
// every 20 ms until it holds or the deadline passes.
template <class Condition>
bool poll_until(Condition done, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Copies the parent environment minus any variable an extra entry names, then appends the extras;
// e.g. extra HOME=/tmp/x drops the inherited HOME. An entry without '=' is matched on its whole
// text.
std::vector<std::string> environment_with(const std::vector<std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra) replaced = replaced || x.substr(0, x.find('=')) == name;
        if (!replaced) env.push_back(entry);
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

// The pointers point into strings, which must outlive the result and stay unchanged; the trailing
// null ends the argv or envp array.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (std::string& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

bool program_exists(const std::string& name) {
    // A timeout gives none, which compares unequal to 0 and counts as not found.
    return run_program({"sh", "-c", "command -v " + name + " >/dev/null"}, {}, std::chrono::seconds(5)) == 0;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "lighting-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                           const std::filesystem::path& output) {
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment_with(extra_env);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Stdin reads /dev/null; stdout appends to the output file and stderr duplicates it, so both
    // streams land in one log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> c_args = c_strings(args), c_env = c_strings(env);
    // posix_spawnp searches PATH for argv[0]; pid -1 marks a child that never started, which wait,
    // running and the destructor then skip.
    if (posix_spawnp(&pid_, c_args[0], &actions, nullptr, c_args.data(), c_env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

// Leaves the source at -1 so its destructor sends no signal.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess::~ChildProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Gives the child 3 seconds after SIGTERM, then kills it and reaps it with a blocking waitpid.
    if (!wait(std::chrono::seconds(3))) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

bool ChildProcess::running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    const bool ended = poll_until([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, deadline);
    if (!ended) return std::nullopt;
    pid_ = -1;
    // pid_ is cleared once reaped so the destructor does not signal a finished process; a child
    // ended by a signal reports 128 plus its number, e.g. 137 for SIGKILL.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<int> run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                               std::chrono::milliseconds deadline) {
    ChildProcess child(argv, extra_env, "/dev/null");
    return child.wait(deadline);
}

PrivatePulse::PrivatePulse(bool with_sink) {
    if (!program_exists("pulseaudio")) return;
    const std::filesystem::path dir = dir_.path();
    std::ofstream config(dir / "config.pa");
    // The native socket lives in the temporary directory and takes clients without a cookie;
    // with_sink adds a 48 kHz stereo null sink and makes it the default.
    config << "load-module module-native-protocol-unix socket=" << (dir / "native").string() << " auth-anonymous=1\n";
    if (with_sink) {
        config << "load-module module-null-sink sink_name=lighting rate=48000 channels=2\n"
               << "set-default-sink lighting\n";
    }
    config.close();
    const std::string d = dir.string();
    // HOME, the runtime and the state paths all point at the directory and D-Bus is switched off,
    // so the daemon keeps its files and connections inside it.
    daemon_.emplace(std::vector<std::string>{"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1",
                                             "--disable-shm=yes", "--use-pid-file=no", "--log-target=stderr",
                                             "-F", (dir / "config.pa").string()},
                    std::vector<std::string>{"HOME=" + d, "XDG_RUNTIME_DIR=" + d, "PULSE_RUNTIME_PATH=" + d,
                                             "PULSE_STATE_PATH=" + d, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
                    dir / "daemon.log");
    // Each pactl attempt may use up to 5 seconds of the 10-second budget.
    ready_ = poll_until(
        [&] {
            return run_program({"pactl", "info"}, {"PULSE_SERVER=" + server()}, std::chrono::seconds(5)) == 0;
        },
        std::chrono::seconds(10));
}

ChildProcess PrivatePulse::play_tone(double hz, double seconds) {
    const std::filesystem::path wav = dir_.path() / ("tone-" + std::to_string(static_cast<int>(hz)) + ".wav");
    // sox runs to completion before paplay starts; the file name keeps only the integer part of
    // hz, e.g. 440.5 gives tone-440.wav.
    run_program({"sox", "-n", "-r", "48000", "-c", "2", "-b", "16", wav.string(), "synth", std::to_string(seconds),
                 "sine", std::to_string(hz), "vol", "0.8"});
    return ChildProcess({"paplay", wav.string()}, {"PULSE_SERVER=" + server()}, dir_.path() / "paplay.log");
}

std::string PrivatePulse::log() const {
    std::stringstream text;
    for (const char* name : {"daemon.log", "paplay.log"}) {
        std::ifstream in(dir_.path() / name);
        text << name << ":\n" << in.rdbuf();
    }
    return text.str();
}

PrivateXvfb::PrivateXvfb(int width, int height) : width_(width), height_(height) {
    if (!program_exists("Xvfb")) return;
    // The first number is 90 to 189 by process id, and each try adds 100 while below 400; e.g. pid
    // 12345 tries :135, :235 and :335. A number whose socket exists is skipped, and a server that
    // never answers is stopped before the next try.
    for (int number = 90 + static_cast<int>(getpid() % 100); !ready_ && number < 400; number += 100) {
        const std::string digits = std::to_string(number);
        display_ = ":" + digits;
        if (std::filesystem::exists("/tmp/.X11-unix/X" + digits)) continue;
        server_.emplace(std::vector<std::string>{"Xvfb", display_, "-screen", "0",
                                                 std::to_string(width) + "x" + std::to_string(height) + "x24",
                                                 "-nolisten", "tcp", "-noreset"},
                        std::vector<std::string>{}, dir_.path() / "xvfb.log");
        ready_ = poll_until(
            [&] {
                Display* display = XOpenDisplay(display_.c_str());
                if (display != nullptr) XCloseDisplay(display);
                return display != nullptr;
            },
            std::chrono::seconds(10));
        if (!ready_) server_.reset();
    }
}

bool PrivateXvfb::fill(const std::vector<Rectangle>& rectangles) {
    Display* display = XOpenDisplay(display_.c_str());
    if (display == nullptr) return false;
    const Window root = DefaultRootWindow(display);
    GC gc = XCreateGC(display, root, 0, nullptr);
    for (const Rectangle& r : rectangles) {
        XSetForeground(display, gc, r.colour);
        XFillRectangle(display, root, gc, r.x, r.y, static_cast<unsigned>(r.width), static_cast<unsigned>(r.height));
    }
    // XSync waits until the server has handled the drawing, so the screen is painted when fill
    // returns.
    XSync(display, False);
    XFreeGC(display, gc);
    XCloseDisplay(display);
    return true;
}

bool PrivateXvfb::paint_bands(const std::vector<unsigned long>& colours) {
    if (colours.empty()) return false;
    // Integer division: e.g. width 100 with 3 colours gives 33-pixel bands and leaves the last
    // column unpainted.
    const int band = width_ / static_cast<int>(colours.size());
    std::vector<Rectangle> bands;
    for (std::size_t i = 0; i < colours.size(); ++i) bands.push_back({static_cast<int>(i) * band, 0, band, height_, colours[i]});
    return fill(bands);
}

bool PrivateXvfb::paint_line(int y, unsigned long colour) { return fill({{0, y, width_, 1, colour}}); }

}  // namespace rhythm_test
