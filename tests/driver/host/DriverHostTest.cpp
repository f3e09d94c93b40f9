// driver-host's command line and report, black box: the program runs as a user runs it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "DriverHostRun.h"
#include "ks/WavFile.h"

namespace {

using namespace host_test;

// Stereo 16-bit 48 kHz with every byte 0x11: a file to play whose sound does not matter.
constexpr WAVEFORMATEX kPlainFormat = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};

// A scratch WAV of that format, a quarter second unless told; its path.
std::string PlainWav(const std::string& name, size_t bytes = kPlainFormat.nAvgBytesPerSec / 4) {
  const std::string path = TempPath(name);
  EXPECT_TRUE(testbed::ks::WriteWavFile(path, kPlainFormat, std::vector<uint8_t>(bytes, 0x11))) << path;
  return path;
}

// A headset without a chip string goes, in the first build, to the chip HAL named by its vendor
// and product, whose family parsers are not built yet: the start fails as not supported, naming
// the class it chose. The second build lists no such vendor and product and chooses no HAL. Either
// way the device still goes away without leaving anything behind.
TEST(DriverHost, ReportsAFailedHalChoiceWithTheClassItChose) {
  struct Case {
    const char* device;
    const char* hal;  // null: none chosen
    const char* startStatus;
  };
  const bool secondBuild = std::string(kBuild) == "Korvel_Tamsin";
  const std::vector<Case> cases = secondBuild ? std::vector<Case>{{"uac1-headset.json", nullptr, "0xC0000001"}}
                                              : std::vector<Case>{{"uac2-headset.json", "CHalAb093V1", "0xC000000D"}};
  for (const Case& c : cases) {
    for (const char* removal : {"", " --surprise-removal"}) {
      SCOPED_TRACE(std::string(c.device) + removal);
      const HostRun run =
          DriverHost(std::string("--build ") + kBuild + " --device " + Device(c.device) + removal + " --stream 0.2");
      ASSERT_EQ(run.exitCode, 1) << "a refused start is a failure: " << run.output;
      const auto report = nlohmann::json::parse(run.output);
      EXPECT_EQ(report["build"], kBuild);
      EXPECT_EQ(report["device"]["vid"], "0x3F11");
      EXPECT_EQ(report["device"]["manufacturer"], "Korvel Audio");
      EXPECT_EQ(report["start_status"], c.startStatus);
      EXPECT_EQ(report["hal"], c.hal != nullptr ? nlohmann::json(c.hal) : nlohmann::json(nullptr));
      EXPECT_TRUE(report["subdevices"].empty());
      EXPECT_EQ(report["remove_status"], "0x00000000");
      EXPECT_TRUE(report["pool_outstanding"].empty()) << run.output;
      for (const char* key : {"physical_connections", "device_interfaces", "device_properties"}) {
        EXPECT_TRUE(report.contains(key)) << key;
      }
      // Nothing started, so there is nothing to list or to stream.
      for (const char* key : {"stream_engines", "units", "filters"}) {
        EXPECT_EQ(report[key], nlohmann::json::array()) << key;
      }
    }
  }
}

TEST(DriverHost, WritesTheReportToAFileWhenAsked) {
  const std::string path = TempPath("report.json");
  std::remove(path.c_str());
  const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " +
                                 Device("uac1-feedback-headset.json") + " --report " + path);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(run.output.empty()) << run.output;
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  std::remove(path.c_str());
}

// Asking for help is no mistake: the usage, exit 0, whatever else the line holds.
TEST(DriverHost, HelpPrintsTheUsageAndExitsWithZero) {
  for (const char* arguments : {"--help", "-h", "--build Korvel_Tamsin --device /nonexistent/x.json --help"}) {
    const HostRun run = DriverHost(arguments);
    EXPECT_EQ(run.exitCode, 0) << arguments << ": " << run.output;
    EXPECT_EQ(run.output.rfind("usage: driver-host --build", 0), 0u) << arguments << ": " << run.output;
    EXPECT_NE(run.output.find("--help"), std::string::npos) << arguments;
  }
}

// A user runs driver-host by name from wherever they are: it finds the build's program beside
// itself, whether PATH leads to it or to a link to it.
TEST(DriverHost, RunsThroughPathFromAnotherFolder) {
  const std::string bin = std::filesystem::path(KORVEL_DRIVER_HOST).parent_path().string();
  const std::string links = TempPath("path-links");
  std::filesystem::remove_all(links);
  std::filesystem::create_directories(links);
  std::filesystem::create_symlink(KORVEL_DRIVER_HOST, links + "/driver-host");
  const std::string elsewhere = ::testing::TempDir();
  for (const std::string& onPath : {bin, links}) {
    SCOPED_TRACE(onPath);
    const HostRun run = Shell("cd " + elsewhere + " && PATH=" + onPath + ":$PATH timeout 60 driver-host --build " +
                              kBuild + " --device " + Device("uac1-feedback-headset.json") + " 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output)["hal"], "CHalUAC10");
  }
  std::filesystem::remove_all(links);
}

// Each option has a line of its own that says what it does, not only a place in the usage line;
// so do the exit statuses and the limit on seconds.
TEST(DriverHost, HelpDescribesEveryOptionTheExitStatusesAndTheLimitOnSeconds) {
  const std::string help = DriverHost("--help").output;
  const char* const options[] = {"--build",
                                 "--device",
                                 "--report",
                                 "--surprise-removal",
                                 "--set",
                                 "--play",
                                 "--device-recording",
                                 "--record",
                                 "--record-seconds",
                                 "--device-source",
                                 "--stream",
                                 "--virtual-clock",
                                 "--asio",
                                 "--sleep",
                                 "--sleep-stop",
                                 "--pnp-stop",
                                 "--trace",
                                 "--help"};
  for (const char* option : options) {
    std::string line = std::string("\n  ") + option + " ";
    size_t at = help.find(line);
    if (at == std::string::npos) at = help.find(line = std::string("\n  -h, ") + option + " ");
    ASSERT_NE(at, std::string::npos) << option << " has no line of its own in:\n" << help;
    const std::string description = help.substr(at + line.size(), help.find('\n', at + 1) - at - line.size());
    EXPECT_NE(description.find_first_not_of(' '), std::string::npos) << option << " says nothing";
  }
  for (const char* said :
       {"Exit status: 0 when everything asked for", "1 when the start", "2 for a bad command line", "at most 600"})
    EXPECT_NE(help.find(said), std::string::npos) << said << " is missing from:\n" << help;
}

// A script tells from the exit status alone whether what it asked for was done: 1 and the
// report's "failed" naming each step that failed, 0 only when none did.
TEST(DriverHost, ExitsWithOneNamingEachFailedStepAndWithZeroOnlyWhenAllSucceeded) {
  const std::string tone = PlainWav("exit-tone.wav");
  const std::string recording = TempPath("exit-record.wav");
  struct Case {
    const char* device;
    std::string arguments;
    std::vector<std::string> failed;  // the start of each line of "failed"
  };
  std::vector<Case> cases = {
      {"uac1-feedback-headset.json",
       "--set volume:volume=-6 --play " + tone + " --record " + recording + " --record-seconds 0.2 --stream 0.1",
       {}},
      // The driver mutes a path without a device mute itself: the client records silence, not
      // what the device sent.
      {"uac2-extension-unit-capture.json",
       "--set mute#0:mute=1 --record " + recording + " --record-seconds 0.2",
       {"record: not bit-exact"}},
      {"uac2-ten-channel-only.json", "", {"start 0xC0000182"}},
      {"uac1-feedback-headset.json", "--set 99:volume=0 --set volume:volume=-6", {"--set 99:volume=0 0xC0000225"}},
      {"uac1-feedback-headset.json", "--play /nonexistent/x.wav", {"play 0xC000000D"}},
      {"uac2-output-only-speaker.json", "--record " + recording, {"record 0xC00000A3"}},
      {"uac1-feedback-headset.json", "--asio 0.2", {"asio: no enabled ASIO interface"}},
      // A refused start leaves nothing to play on: both fail.
      {"uac2-ten-channel-only.json", "--play " + tone, {"start 0xC0000182", "play 0xC00000A3"}},
      // The headphones read unplugged and their wave filter goes: --stream still reaches the
      // engine through the HAL, but no client can open it.
      {"hostile/terminal-type-answer-unplugs-render.json",
       "--stream 0.1",
       {"stream HPOut00: no WaveRT filter is registered for it"}},
  };
  // Only the second build starts a device without a render mute, which it then mutes itself.
  if (std::string(kBuild) == "Korvel_Tamsin")
    cases.push_back({"uac2-fu-no-controls-render.json", "--set mute#0:mute=1 --play " + tone, {"play: not bit-exact"}});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.arguments);
    const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + Device(c.device) + " " +
                                   c.arguments + " --virtual-clock");
    const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(report.is_object() && report.contains("failed")) << run.output;
    EXPECT_EQ(run.exitCode, c.failed.empty() ? 0 : 1) << report["failed"];
    ASSERT_EQ(report["failed"].size(), c.failed.size()) << report["failed"];
    for (size_t i = 0; i < c.failed.size(); ++i)
      EXPECT_EQ(report["failed"][i].get<std::string>().rfind(c.failed[i], 0), 0u) << report["failed"];
  }
  std::remove(tone.c_str());
  std::remove(recording.c_str());
}

// A device that acknowledges SET_INTERFACE of its streaming interfaces without taking the
// setting: the driver streams and every call succeeds, the client moves its frames, but the
// device's endpoints carry none of them. Each step that streams fails, naming what the device
// moved of what its client moved (or, on the virtual clock, of the rate over the window); a
// recording gets nothing the device did not send, so it ends as the device stopping.
TEST(DriverHost, AStepWhoseDeviceEndMovedLessThanItsClientFails) {
  std::ifstream in(Device("uac1-feedback-headset.json"));
  nlohmann::json file = nlohmann::json::parse(in);
  file["controls"] = {{{"setup", "01 0b 01 00 01 00 00 00"}, {"data", ""}},   // render, interface 1
                      {{"setup", "01 0b 01 00 02 00 00 00"}, {"data", ""}}};  // capture, interface 2
  const std::string device = TempPath("acknowledges-without-selecting.json");
  std::ofstream(device) << file.dump();
  const std::string tone = PlainWav("shortfall-tone.wav");
  const std::string recording = TempPath("shortfall-record.wav");
  struct Case {
    std::string arguments;
    std::vector<std::string> failed;  // each line of "failed", whole
  };
  const Case cases[] = {
      {"--stream 0.1",
       {"stream HPOut00: the device moved 0 of 4320 frames", "stream MicIn00: the device moved 0 of 4320 frames"}},
      {"--play " + tone, {"play: the device moved 0 of 12000 frames", "play: not bit-exact"}},
      {"--record " + recording + " --record-seconds 0.2", {"record 0xC00000B5: the device stopped delivering audio"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run =
        DriverHost(std::string("--build ") + kBuild + " --device " + device + " --virtual-clock " + c.arguments);
    const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.output;
    EXPECT_EQ(run.exitCode, 1) << report["failed"];
    EXPECT_EQ(report["failed"], nlohmann::json(c.failed));
  }
  for (const std::string& path : {device, tone, recording}) std::remove(path.c_str());
}

TEST(DriverHost, BadCommandLinesAndDeviceFilesExitWithTwoNamingTheProblem) {
  struct Case {
    std::string arguments;
    const char* mentions;
  };
  const std::string bad = TempPath("bad-device.json");
  if (FILE* file = std::fopen(bad.c_str(), "w")) {
    std::fputs("{\"device_descriptor\": \"12 01\"}", file);
    std::fclose(file);
  }
  // No one writes it: reading it finds its end at once instead of waiting for a writer.
  const std::string fifo = TempPath("device.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // An example device file with one more member, as a scratch file; its path.
  std::vector<std::string> scratch;
  const auto misspelt = [&](const std::string& member, const std::string& value) {
    std::ifstream in(Device("uac1-feedback-headset.json"));
    nlohmann::json file = nlohmann::json::parse(in);
    file[member] = nlohmann::json::parse(value);
    scratch.push_back(TempPath("member-" + std::to_string(scratch.size()) + ".json"));
    std::ofstream(scratch.back()) << file.dump();
    return scratch.back();
  };
  const std::string empty = TempPath("empty-device.json");
  std::ofstream(empty) << "\n";
  scratch.push_back(empty);
  const Case cases[] = {
      {"", "--build"},
      {"--build Other --device x.json", "unknown build"},
      {"--build Korvel_Tamsin", "--device"},
      {"--build Korvel_Tamsin --device", "needs a value"},
      {"--build Korvel_Tamsin --device x.json --loud", "unknown argument"},
      {"--build Korvel_Tamsin --device /nonexistent/x.json", "cannot open"},
      {"--build Korvel_Tamsin --device " + bad, "configuration_descriptor"},
      {"--build Korvel_Tamsin --device x.json --stream 0", "--stream needs a number of seconds"},
      {"--build Korvel_Tamsin --device x.json --stream 601", "--stream needs a number of seconds"},
      {"--build Korvel_Tamsin --device x.json --stream 1s", "--stream needs a number of seconds"},
      {"--build Korvel_Tamsin --device x.json --record-seconds -1", "--record-seconds needs"},
      {"--build Korvel_Tamsin --device x.json --record-seconds 1", "--record-seconds needs --record"},
      {"--build Korvel_Tamsin --device x.json --device-source a.wav", "--device-source needs --record"},
      {"--build Korvel_Tamsin --device x.json --device-source a.wav --play a.wav", "--device-source needs --record"},
      {"--build Korvel_Tamsin --device " + ::testing::TempDir(), "is a directory"},
      {"--build Korvel_Tamsin --device /dev/zero", "no regular file or pipe"},
      {"--build Korvel_Tamsin --device " + fifo, "the device file is empty"},
      {"--build Korvel_Tamsin --device x.json --device-recording out.wav", "--device-recording needs --play"},
      {"--build Korvel_Tamsin --device x.json --set volume=1", "NODE:PROPERTY=VALUE"},
      {"--build Korvel_Tamsin --device x.json --set 0:loud=1", "no property \"loud\""},
      {"--build Korvel_Tamsin --device x.json --set 0:mute=2", "does not fit mute"},
      {"--build Korvel_Tamsin --device x.json --set 0:volume=-6dB", "does not fit volume"},
      {"--build Korvel_Tamsin --device x.json --set 0:volume[x]=1", "channel must be [N]"},
      {"--build Korvel_Tamsin --device x.json --set mux:mux[0]=1", "mux takes no channel"},
      {"--build Korvel_Tamsin --device x.json --set mux:mux=0", "does not fit mux"},
      {"--build Korvel_Tamsin --device x.json --sleep 1", "--sleep needs --asio"},
      {"--build Korvel_Tamsin --device x.json --asio 1 --sleep 1", "--sleep needs --asio"},
      {"--build Korvel_Tamsin --device x.json --asio 2 --sleep 0", "--sleep needs a number of seconds"},
      {"--build Korvel_Tamsin --device x.json --asio 2 --sleep-stop", "--sleep-stop needs --sleep"},
      {"--build Korvel_Tamsin --device x.json --pnp-stop 1", "--pnp-stop needs one of"},
      {"--build Korvel_Tamsin --device x.json --play a.wav --asio 2 --pnp-stop 1", "--pnp-stop needs one of"},
      {"--build Korvel_Tamsin --device x.json --asio 3 --sleep 1 --pnp-stop 1", "--pnp-stop needs one of"},
      {"--build Korvel_Tamsin --device x.json --stream 1.5 --pnp-stop 1", "more SECONDS than AT + 0.5"},
      {"--build Korvel_Tamsin --device x.json --stream 2 --pnp-stop 0", "--pnp-stop needs a number of seconds"},
      // A second one would silently win over the first; --set alone is repeatable.
      {"--build Korvel_Tamsin --device x.json --device y.json", "--device is given twice"},
      {"--build Korvel_Tamsin --device x.json --report a.json --report b.json", "--report is given twice"},
      {"--build Korvel_Tamsin --build Drovask_Q31_PRO --device x.json", "--build is given twice"},
      {"--build Korvel_Tamsin --device x.json --stream 1 --stream 2", "--stream is given twice"},
      {"--build Korvel_Tamsin --device x.json --trace --trace", "--trace is given twice"},
      // One file written twice, or written over a file the run reads.
      {"--build Korvel_Tamsin --device x.json --report r.wav --record r.wav", "--report and --record name one file"},
      {"--build Korvel_Tamsin --device x.json --record r.wav --play t.wav --device-recording ./r.wav",
       "--record and --device-recording name one file"},
      {"--build Korvel_Tamsin --device x.json --record t.wav --play t.wav",
       "--record would write over the file --play"},
      {"--build Korvel_Tamsin --device x.json --report x.json", "--report would write over the file --device"},
      {"--build Korvel_Tamsin --device x.json --record a/../s.wav --device-source s.wav",
       "--record would write over the file --device-source"},
      // Every member of a device file is one the reader knows, at every level.
      {"--build Korvel_Tamsin --device " + misspelt("event", "[]"), "unknown member \"event\" in the device file"},
      {"--build Korvel_Tamsin --device " + misspelt("strigs", "{}"), "unknown member \"strigs\" in the device file"},
      {"--build Korvel_Tamsin --device " +
           misspelt("controls", R"([{"setup": "a1 81 00 02 00 05 02 00", "dat": "00"}])"),
       "unknown member \"dat\" in a control"},
      {"--build Korvel_Tamsin --device " + misspelt("chip", R"({"register": {}})"),
       "unknown member \"register\" in \"chip\""},
      {"--build Korvel_Tamsin --device " + misspelt("chip", R"({"hid": {"interface": 3, "input_report": []}})"),
       "unknown member \"input_report\" in \"chip\".\"hid\""},
      {"--build Korvel_Tamsin --device " + misspelt("chip", R"({"terminals": [{"id": 3, "type": "0302"}]})"),
       "unknown member \"type\" in a chip terminal"},
      {"--build Korvel_Tamsin --device " + misspelt("events", R"([{"at_ms": 1, "stauts": "80 02"}])"),
       "unknown member \"stauts\" in an event"},
      {"--build Korvel_Tamsin --device " +
           misspelt("events", R"([{"at_ms": 1, "class_control": {"index": 512, "value": 513, "curent": "00"}}])"),
       "unknown member \"curent\" in an event's \"class_control\""},
      {"--build Korvel_Tamsin --device " + empty, "is empty"},
  };
  for (const Case& c : cases) {
    const HostRun run = DriverHost(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << c.arguments << ": " << run.output;
  }
  std::remove(bad.c_str());
  std::remove(fifo.c_str());
  for (const std::string& path : scratch) std::remove(path.c_str());
}

// Without --report the report goes to stdout: a WAV written there too, under any name that
// reaches it or into the file the shell sent stdout to, would be mixed into it.
TEST(DriverHost, AWavWrittenWhereTheReportGoesIsRefused) {
  const std::string tone = TempPath("stdout-tone.wav");
  const std::string shared = TempPath("stdout-shared.wav");
  struct Case {
    std::string arguments;
    std::string stdoutTo;
    const char* mentions;
  };
  const Case cases[] = {
      {"--record /dev/stdout", "", "the report on stdout and --record name one file"},
      {"--record /proc/self/fd/1", "", "the report on stdout and --record name one file"},
      {"--play " + tone + " --device-recording /dev/stdout", "", "the report on stdout and --device-recording"},
      {"--record " + shared, shared, "the report on stdout and --record name one file"},
  };
  for (const Case& c : cases) {
    const HostRun run =
        DriverHost(std::string("--build ") + kBuild + " --device " + Device("uac1-feedback-headset.json") + " " +
                       c.arguments,
                   c.stdoutTo);
    EXPECT_EQ(run.exitCode, 2) << c.arguments << ": " << run.output;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << c.arguments << ": " << run.output;
  }
  std::remove(shared.c_str());
}

// The JSON reader would keep the last of two same members and drop the first without a word; two
// texts naming one string or one register would do the same.
TEST(DriverHost, AMemberGivenTwiceIsRefusedAsAMisspeltOneIs) {
  struct Case {
    const char* from;  // text of the example file
    const char* to;    // what it becomes
    const char* mentions;
  };
  const Case cases[] = {
      {"\"speed\": \"full\",", "\"speed\": \"full\", \"speed\": \"high\",", "member \"speed\" is given twice"},
      {"\"speed\": \"full\",", "\"events\": [], \"speed\": \"full\", \"events\": [],",
       "member \"events\" is given twice"},
      {"\"3\": \"KV1-000010\",", "\"3\": \"KV1-000010\", \"3\": \"other\",", "member \"3\" is given twice"},
      {"\"3\": \"KV1-000010\",", "\"3\": \"KV1-000010\", \"03\": \"other\",", "string 3 is given twice"},
      {"\"speed\": \"full\",", "\"speed\": \"full\", \"chip\": {\"registers\": {\"10\": \"01\", \"0010\": \"02\"}},",
       "register 10 is given twice"},
      {"\"speed\": \"full\",",
       "\"speed\": \"full\", \"events\": [{\"at_ms\": 1, \"status\": \"80 02\", \"at_ms\": 2}],",
       "member \"at_ms\" is given twice"},
  };
  std::ifstream in(Device("uac1-feedback-headset.json"));
  const std::string example((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string path = TempPath("twice.json");
  for (const Case& c : cases) {
    std::string text = example;
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, std::string(c.from).size(), c.to);
    std::ofstream(path) << text;
    const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + path);
    EXPECT_EQ(run.exitCode, 2) << c.to;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << c.to << ": " << run.output;
  }
  std::remove(path.c_str());
}

// A write that fails part way (here past the size a shell allows a file) leaves no part of the
// WAV to pass for a whole one, whether it is the recording or the device's.
TEST(DriverHost, AWavWhoseWriteFailsPartWayIsNotLeftBehind) {
  const std::string tone = PlainWav("cut-tone.wav", kPlainFormat.nAvgBytesPerSec / 2);
  const std::string written = TempPath("cut.wav");
  struct Case {
    std::string arguments;
    const char* failed;
  };
  const Case cases[] = {
      {"--record " + written + " --record-seconds 0.5", "record 0xC0000001"},
      {"--play " + tone + " --device-recording " + written, "--device-recording"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    // 8 blocks of 512 bytes, a write past them failing with EFBIG rather than a signal; the
    // report goes to the pipe, which the limit does not touch.
    const std::string command = "bash -c 'ulimit -f 8; trap \"\" XFSZ; exec timeout 60 " KORVEL_DRIVER_HOST
                                " --build " + std::string(kBuild) + " --device " +
                                Device("uac1-feedback-headset.json") + " --virtual-clock " + c.arguments + "'";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    while (size_t n = fread(chunk, 1, sizeof(chunk), pipe)) output.append(chunk, n);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << output;
    const nlohmann::json report = nlohmann::json::parse(output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << output;
    ASSERT_EQ(report["failed"].size(), 1u) << report["failed"];
    EXPECT_TRUE(report["failed"][0].get<std::string>().starts_with(c.failed)) << report["failed"];
    struct stat left {};
    EXPECT_NE(stat(written.c_str(), &left), 0) << "a part of " << left.st_size << " bytes is left";
    std::remove(written.c_str());
  }
  std::remove(tone.c_str());
}

// A run stopped before its end leaves no report: not even one an earlier run wrote to the name.
TEST(DriverHost, ARunStoppedBeforeItsEndLeavesNoEarlierReportBehind) {
  const std::string report = TempPath("earlier-report.json");
  std::ofstream(report) << "{\"failed\": []}\n";
  const std::string device = Device("uac1-feedback-headset.json");
  const char* const argv[] = {KORVEL_DRIVER_HOST, "--build", kBuild, "--device", device.c_str(), "--report",
                              report.c_str(), "--stream", "60", nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &quiet, nullptr, const_cast<char* const*>(argv), environ), 0);
  posix_spawn_file_actions_destroy(&quiet);
  // The earlier report goes before the run starts; a run that keeps it would stream its whole minute.
  struct stat left {};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stat(report.c_str(), &left) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  kill(pid, SIGTERM);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the run ended on its own, status " << status;
  EXPECT_NE(stat(report.c_str(), &left), 0) << "the earlier report is still there";
  std::remove(report.c_str());
}

// A file to play or send that is no file, or one to write that takes nothing, is a failed step
// the report names: no abort, no wait for a writer or reader that never comes.
TEST(DriverHost, FilesThatCannotBeReadOrWrittenAreFailedStepsTheReportNames) {
  const std::string fifo = TempPath("audio.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string directory = ::testing::TempDir();
  const std::string tone = PlainWav("files-tone.wav");
  const std::string recording = TempPath("files-record.wav");
  const std::string empty = TempPath("files-empty.wav");
  ASSERT_TRUE(testbed::ks::WriteWavFile(empty, kPlainFormat, {}));
  struct Case {
    std::string arguments;
    const char* failed;  // the start of the one line of "failed"
    std::string mentions;
  };
  const Case cases[] = {
      {"--play " + directory, "play 0xC000000D", "is a directory"},
      {"--play " + fifo, "play 0xC000000D", "RIFF"},
      {"--device-source " + directory + " --record " + recording + " --record-seconds 0.2", "--device-source",
       "is a directory"},
      {"--device-source " + fifo + " --stream 0.1", "--device-source", "RIFF"},
      {"--record /dev/full --record-seconds 0.2", "record 0xC0000001", "cannot write /dev/full"},
      {"--record " + fifo + " --record-seconds 0.2", "record 0xC0000001", "cannot write " + fifo},
      {"--play " + tone + " --device-recording /dev/full", "--device-recording", "cannot write /dev/full"},
      {"--play " + empty, "play 0xC000000D", "holds no audio frames"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " +
                                   Device("uac1-feedback-headset.json") + " --virtual-clock " + c.arguments);
    const nlohmann::json report = nlohmann::json::parse(run.output, nullptr, false);
    ASSERT_TRUE(report.is_object()) << run.exitCode << ": " << run.output;
    EXPECT_EQ(run.exitCode, 1);
    ASSERT_EQ(report["failed"].size(), 1u) << report["failed"];
    const std::string failed = report["failed"][0];
    EXPECT_EQ(failed.rfind(c.failed, 0), 0u) << failed;
    EXPECT_NE(failed.find(c.mentions), std::string::npos) << failed;
  }
  for (const std::string& path : {fifo, tone, recording, empty}) std::remove(path.c_str());
}

// A report that cannot be written is never lost without a word: exit 2 and why, whether the
// run succeeded or not, to a file or to stdout.
TEST(DriverHost, AReportThatCannotBeWrittenExitsWithTwoSayingSo) {
  const std::string fifo = TempPath("report.fifo");
  std::remove(fifo.c_str());
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* device;  // one that starts, one that does not
    std::string report;  // --report, or empty for stdout
    const char* stdoutTo;
    std::string mentions;
  };
  const Case cases[] = {
      {"uac1-feedback-headset.json", "/dev/full", "", "/dev/full: cannot write"},
      {"uac2-ten-channel-only.json", "/dev/full", "", "/dev/full: cannot write"},
      {"uac1-feedback-headset.json", fifo, "", "no one reads"},
      {"uac1-feedback-headset.json", ::testing::TempDir(), "", "cannot write"},
      {"uac1-feedback-headset.json", "", "/dev/full", "cannot write the report to stdout"},
      {"uac2-ten-channel-only.json", "", "&-", "cannot write the report to stdout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.report + " " + c.stdoutTo);
    const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + Device(c.device) +
                                       (c.report.empty() ? "" : " --report " + c.report),
                                   c.stdoutTo);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << run.output;
  }
  std::remove(fifo.c_str());
}

}  // namespace
