// The rhythm routes over HTTP/1.1 and HTTP/2 against the service program, with keyboards
// recorded in place of hidapi and a private PulseAudio daemon as the audio it captures.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/components.h"
#include "support/fake_capture.h"

namespace {

using namespace std::chrono_literals;
using rhythm_test::ChildProcess;
using rhythm_test::eventually;

// A file that cannot be opened yields an empty string.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One line of the HID log: a time in milliseconds, the kind of transfer and the bytes.
struct LoggedReport {
    long long ms;
    std::string kind;
    std::vector<int> bytes;
};

// Each line is read as a number, a word, then hex bytes; for example "12 write 00 05 ff" gives
// {12, "write", {0, 5, 255}}.
std::vector<LoggedReport> reports_in(const std::filesystem::path& log) {
    std::vector<LoggedReport> reports;
    std::stringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) {
        std::stringstream fields(line);
        LoggedReport report;
        fields >> report.ms >> report.kind;
        for (std::string byte; fields >> byte;) report.bytes.push_back(std::stoi(byte, nullptr, 16));
        reports.push_back(std::move(report));
    }
    return reports;
}

// Only 65-byte reports with byte 1 equal to 5 count; they are lit if any of their 15 slots has a
// non-zero colour byte.
bool lit_colour_report(const LoggedReport& report) {
    if (report.bytes.size() != 65 || report.bytes[1] != 5) return false;
    for (std::size_t k = 0; k < 15; ++k) {
        if (report.bytes[5 + 4 * k] != 0 || report.bytes[6 + 4 * k] != 0 || report.bytes[7 + 4 * k] != 0) return true;
    }
    return false;
}

// The service program on a free port; dropped, it is ended.
class RecordedService {
public:
    // The caller's environment is extended with the keyboards, the HID log path and a temporary
    // directory of its own.
    explicit RecordedService(std::vector<std::string> env) {
        env.push_back("KORVEL_HID_DEVICES=1ca6:0104:2,391d:2001:2");
        env.push_back("KORVEL_HID_LOG=" + hid_log().string());
        env.push_back("TMPDIR=" + dir_.path().string());  // its own data directory, not the user's
        // Port 0 is passed, so the real port is learnt from the program's own output.
        process_.emplace(std::vector<std::string>{KORVEL_RECORDED_SERVICE, "0"}, env, output());
        // Polls the console for up to 20 s for "listening <port>"; if it never shows, port_ stays
        // empty and ready() is false.
        eventually(
            [&] {
                std::smatch match;
                const std::string text = read_file(output());
                if (!std::regex_search(text, match, std::regex("listening (\\d+)"))) return false;
                port_ = match[1];
                return true;
            },
            20s);
    }
    bool ready() const { return !port_.empty(); }
    std::filesystem::path hid_log() const { return dir_.path() / "hid.log"; }
    std::filesystem::path output() const { return dir_.path() / "service.out"; }
    std::string console() const { return read_file(output()); }

    // The answer body of curl in the given HTTP version.
    std::string call(const std::string& http, const std::string& method, const std::string& path,
                     const std::string& form = "", const std::string& content_type = "") const {
        // The old body is removed first, so a failed request leaves an empty answer rather than
        // the previous one.
        const std::filesystem::path body = dir_.path() / "body";
        std::filesystem::remove(body);
        // Each request is bounded to 20 s by curl and to 30 s by the runner.
        std::vector<std::string> args{"curl", "-sS", "--max-time", "20", http, "-X", method, "-o", body.string()};
        if (!content_type.empty()) args.insert(args.end(), {"-H", "Content-Type: " + content_type});
        // The form is sent only on POST; without a Content-Type header curl sends it as a form.
        if (method == "POST") args.insert(args.end(), {"--data", form});
        args.push_back("http://127.0.0.1:" + port_ + path);
        rhythm_test::run_program(args, {}, 30s);
        return read_file(body);
    }

private:
    rhythm_test::TempDir dir_;
    std::optional<ChildProcess> process_;
    std::string port_;
};

// Builds the expected answer as exact text, so key order and spacing must match byte for byte; msg
// is not escaped.
std::string envelope(int code, const std::string& msg, const std::string& data = "null") {
    return "{\"code\":" + std::to_string(code) + ",\"msg\":\"" + msg + "\",\"data\":" + data + "}";
}

// The parameter is curl's HTTP version flag.
class RhythmRoutes : public testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (!rhythm_test::program_exists("curl")) GTEST_SKIP() << "curl is missing";
    }
};

TEST_P(RhythmRoutes, StartWatchAndStopAMusicRhythm) {
    rhythm_test::PrivatePulse pulse;
    if (!pulse.ready()) GTEST_SKIP() << "no PulseAudio daemon could be started here";
    RecordedService service({"PULSE_SERVER=" + pulse.server()});
    ASSERT_TRUE(service.ready()) << service.console();
    const std::string& http = GetParam();

    // vid 0x1CA6 and pid 0104 give the id 7334_260_: 0x1CA6 is 7334, 0x0104 is 260, and the empty
    // name follows the last underscore.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/music", "vid=0x1CA6&pid=0104&mode=2"),
              envelope(200, "Music rhythm started for device 7334_260_"));
    EXPECT_EQ(service.call(http, "GET", "/v1/rhythm/status"),
              envelope(200, "Success", R"("{\"total_devices\":1,\"running_devices\":[\"7334_260_\"]}")"));
    // Lower case and a dropped leading zero name the same device.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/device_status", "vid=1ca6&pid=104"),
              envelope(200, "Success", R"("{\"device_id\":\"7334_260_\",\"is_running\":true}")"));
    // Style 2 is dark in silence, so every report logged before the tone must be unlit.
    ASSERT_TRUE(eventually([&] { return reports_in(service.hid_log()).size() >= 18; }, 15s)) << service.console();
    for (const LoggedReport& report : reports_in(service.hid_log())) EXPECT_FALSE(lit_colour_report(report));

    ChildProcess tone = pulse.play_tone(120, 3);
    ASSERT_TRUE(eventually(
        [&] {
            const auto reports = reports_in(service.hid_log());
            return std::any_of(reports.begin(), reports.end(), lit_colour_report);
        },
        15s));

    const auto before_stop = std::chrono::steady_clock::now();
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/stop", "vid=1CA6&pid=0x0104"),
              envelope(200, "Music rhythm stopped for device 7334_260_"));
    std::printf("stop answered after %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - before_stop)
                                           .count()));
    const auto reports = reports_in(service.hid_log());
    // The last eight reports are 64 bytes and begin 5, 5, 0 and their index 0 to 7 in order.
    ASSERT_GE(reports.size(), 8u);
    for (std::size_t p = 0; p < 8; ++p) {
        const LoggedReport& frame = reports[reports.size() - 8 + p];
        ASSERT_EQ(frame.bytes.size(), 64u);
        EXPECT_EQ(std::vector(frame.bytes.begin(), frame.bytes.begin() + 4), (std::vector<int>{5, 5, 0, int(p)}));
    }
    // The cleanup line is written after the run ends, so it is polled for rather than read once.
    EXPECT_TRUE(eventually([&] { return service.console().find("Cleaned up device 7334_260_\n") != std::string::npos; }));
    EXPECT_NE(service.console().find("Music rhythm completed successfully for device 7334_260_: Music rhythm mode started\n"),
              std::string::npos);
    // A second stop finds nothing running and answers 400.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/stop", "vid=1CA6&pid=0x0104"),
              envelope(400, "No running music rhythm found for device 7334_260_"));
    // stop_all with nothing running still answers 200, counting 0.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/stop_all"), envelope(200, "Stopped all 0 music rhythm instances"));
}

TEST_P(RhythmRoutes, BadBodiesAndFailedRunsAreAnswered) {
    // An unreachable audio server, so every music run fails after its start.
    RecordedService service({"PULSE_SERVER=unix:/nonexistent/lighting-native"});
    ASSERT_TRUE(service.ready()) << service.console();
    const std::string& http = GetParam();
    // A JSON body without pid, a stop with only pid, and a device status with only vid are each
    // refused; so is an upper-case 0X prefix.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/music", R"({"vid":"1ca6"})", "application/json"),
              envelope(400, "Invalid Data"));
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/stop", "pid=1"), envelope(400, "Invalid Data"));
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/device_status", "vid=1"), envelope(400, "Invalid JSON"));
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/music", "vid=0X1CA6&pid=0104"), envelope(400, "Invalid VID or PID"));

    // The start answers 200 although the run will fail; 0x391d is 14621 and 0x2001 is 8193.
    EXPECT_EQ(service.call(http, "POST", "/v1/rhythm/music", "vid=391d&pid=2001&kb_name=K"),
              envelope(200, "Music rhythm started for device 14621_8193_K"));
    // The run's failure shows only in the console, and the device is dropped from the status.
    EXPECT_TRUE(eventually([&] { return service.console().find("Cleaned up device 14621_8193_K\n") != std::string::npos; }));
    EXPECT_NE(service.console().find("Music rhythm error for device 14621_8193_K: Music mode error: Failed to get default "
                                     "output device: "),
              std::string::npos)
        << service.console();
    EXPECT_EQ(service.call(http, "GET", "/v1/rhythm/status"),
              envelope(200, "Success", R"("{\"total_devices\":0,\"running_devices\":[]}")"));
}

// Names the instances Http1 and Http2 in the test names.
INSTANTIATE_TEST_SUITE_P(HttpVersions, RhythmRoutes, testing::Values("--http1.1", "--http2-prior-knowledge"),
                         [](const auto& info) { return info.index == 0 ? "Http1" : "Http2"; });

}  // namespace
