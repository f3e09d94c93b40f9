// A device file's scripted events, black box through driver-host: the device changes on its own
// at the time given and raises its status interrupt, the driver's status thread asks it what
// changed, and the report shows what applied and what the filters show afterwards; the refresh
// the status thread makes right after the start is over before anything is reported. A file
// whose events are malformed is refused before anything runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "FirstBuildOnly.h"
#include "ToneFile.h"
#include "devices/DeviceFile.h"
#include "uac1/UacDescriptorBuilder.h"

namespace {

using namespace host_test;
using nlohmann::json;

// An example device file with these events, as a scratch file; its path.
std::string WithEvents(const std::string& device, const json& events) {
  std::ifstream in(Device(device));
  json file = json::parse(in);
  file["events"] = events;
  const std::string path = TempPath("events.json");
  std::ofstream(path) << file.dump();
  return path;
}

TEST(DeviceEvents, AStatusInterruptAfterTheDeviceTurnedItsVolumeIsAnsweredByTheDriver) {
  // Feature unit 2 of the render path: channel 1's volume turned to -20 dB on the device, then
  // the status word naming the unit.
  const json events = {{{"at_ms", 20},
                        {"class_control", {{"index", 0x0200}, {"value", 0x0201}, {"current", "00 ec"}}},
                        {"status", "80 02"}}};
  const std::string file = WithEvents("uac1-feedback-headset.json", events);
  std::string output;
  const json report = ReportOnFile(file, "--virtual-clock", &output);
  std::remove(file.c_str());
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["start_status"], "0x00000000");
  ASSERT_TRUE(report.contains("events")) << output;
  EXPECT_EQ(report["events"]["applied"], json({{{"at_ms", 20}, {"changed", true}, {"status_raised", true}}}));
  EXPECT_GT(report["events"]["requests"].get<int>(), 0) << "the status thread read the unit again";
  EXPECT_FALSE(report["events"]["subdevices"].empty());
  EXPECT_EQ(report["remove_status"], "0x00000000");
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
}

std::vector<std::string> Names(const json& entries, const char* key) {
  std::vector<std::string> names;
  for (const json& entry : entries) names.push_back(entry[key]);
  return names;
}

// The status thread's first refresh, right after the start, finds the output terminal's vendor
// type answer in no listed type: the headphones read unplugged and their wave subdevice goes.
// The report shows the device after that refresh, the same in every run of one binary.
TEST(DeviceEvents, TheStartsFirstRefreshIsOverBeforeAnythingIsReported) {
  constexpr int kRuns = 8;  // the refresh raced the report in about two runs of three
  const std::string file = "hostile/terminal-type-answer-unplugs-render.json";
  std::string output;
  const json first = Report(file, "", &output);
  ASSERT_TRUE(first.is_object()) << output;
  EXPECT_EQ(Names(first["subdevices"], "name"), (std::vector<std::string>{"Kestrel", "MicIn00Wave"}));
  EXPECT_EQ(Names(first["filters"], "subdevice"), (std::vector<std::string>{"Kestrel", "MicIn00Wave"}));
  EXPECT_EQ(first["physical_connections"],
            json({{{"from", "Kestrel"}, {"from_pin", 0}, {"to", "MicIn00Wave"}, {"to_pin", 1}}}));
  ASSERT_EQ(first["jacks"].size(), 2u);
  EXPECT_EQ(first["jacks"][0]["descriptions"][0]["connected"], false) << "headphones";
  EXPECT_EQ(first["jacks"][1]["descriptions"][0]["connected"], true) << "microphone";
  for (int run = 1; run < kRuns; ++run) EXPECT_EQ(Report(file, ""), first) << "run " << run;
}

// The Ab093V1 example with a status endpoint on its Audio Control interface (an interrupt IN
// endpoint of two bytes, after the interface's class-specific descriptors) and its output
// terminal a speaker, whose type the chip reports as terminal 3 of its description.
json Ab093V1SpeakerWithStatusEndpoint() {
  std::ifstream in(Device("chip-ab093v1-headset.json"));
  json file = json::parse(in);
  std::vector<uint8_t> bytes = *testbed::ParseHexBytes(file["configuration_descriptor"].get<std::string>());
  const size_t control = 9;  // the first interface, after the configuration descriptor
  bytes[control + 4] = 1;    // bNumEndpoints
  size_t next = control;
  do next += bytes[next];
  while (bytes[next + 1] != 0x04);
  const std::vector<uint8_t> statusEndpoint = {0x09, 0x05, 0x84, 0x03, 0x02, 0x00, 0x20, 0x00, 0x00};
  bytes.insert(bytes.begin() + std::ptrdiff_t(next), statusEndpoint.begin(), statusEndpoint.end());
  bytes[2] = uint8_t(bytes.size());
  bytes[3] = uint8_t(bytes.size() >> 8);
  const std::vector<uint8_t> headphones = {0x09, 0x24, 0x03, 0x03, 0x02, 0x03};
  const auto terminal = std::search(bytes.begin(), bytes.end(), headphones.begin(), headphones.end());
  EXPECT_NE(terminal, bytes.end());
  terminal[4] = 0x01;  // wTerminalType 0x0301
  file["configuration_descriptor"] = uac1test::UacDescriptorBuilder::Hex(bytes);
  file["chip"]["terminals"] = json::array({{{"id", 3}, {"current", "0301"}}});
  return file;
}

// The chip's status interrupts as a listener meets them: the speaker's chip reports headphones
// (a terminal-type interrupt of terminal 3) and then switches its effect on (control 140 of
// feature unit 2, then an interrupt of unit 2). The speaker keeps its own type, so its jack
// stays plugged and its wave subdevice stays registered under its name; the driver reads the
// effect switch back, so what the listener then hears is the effect's, every client channel in
// it.
TEST(DeviceEvents, AChipsTerminalTypeAndEffectInterruptsReachTheJacksAndTheListener) {
  SKIP_IN_SECOND_BUILD("the second build does not start the Ab093V1 example");
  const json typeChange = {{"at_ms", 20}, {"terminal_type", {{"terminal", 3}, {"type", "0302"}}}, {"status", "80 03"}};
  const json effectOn = {
      {"at_ms", 40}, {"feature_control", {{"unit", 2}, {"control", 140}, {"current", "01"}}}, {"status", "80 02"}};
  json file = Ab093V1SpeakerWithStatusEndpoint();
  std::string output;
  const std::string before = TempPath("ab093v1.json");
  std::ofstream(before) << file.dump();
  const json started = ReportOnFile(before, "", &output);
  std::remove(before.c_str());
  ASSERT_TRUE(started.is_object()) << output;
  ASSERT_EQ(started["start_status"], "0x00000000") << output;
  const std::string tones = ToneFile(started["stream_engines"][0]["formats"][0]);
  const auto heard = [&](const json& events) {
    file["events"] = events;
    const std::string path = TempPath("events.json");
    std::ofstream(path) << file.dump();
    const json report = ReportOnFile(path, "--virtual-clock --play " + tones, &output);
    std::remove(path.c_str());
    return report;
  };
  const json typeOnly = heard(json::array({typeChange}));
  const json both = heard(json::array({typeChange, effectOn}));
  std::remove(tones.c_str());
  for (const json* report : {&typeOnly, &both}) {
    ASSERT_TRUE(report->is_object()) << output;
    for (const json& applied : (*report)["events"]["applied"]) EXPECT_EQ(applied["changed"], true) << *report;
    EXPECT_GT((*report)["events"]["requests"].get<int>(), 0) << "the status thread read the chip again";
    EXPECT_EQ((*report)["events"]["jacks"], started["jacks"]) << "the speaker stays plugged";
    EXPECT_EQ((*report)["events"]["subdevices"], json({"Kestrel", "SPKOut00Wave", "MicIn00Wave"}));
  }
  // Off, the left channel takes the front left as it is; on, the effect's wet set with every
  // client channel in it.
  const auto db = [](const json& value) { return value.is_number() ? value.get<double>() : -200.0; };
  const json& plain = typeOnly["levels"]["matrix_db"];
  const json& effect = both["levels"]["matrix_db"];
  ASSERT_EQ(effect.size(), 2u) << effect;
  EXPECT_NEAR(db(plain[0][0]), 0, 0.5) << plain;
  EXPECT_GT(db(effect[0][0]), 3) << effect;
  for (size_t c = 0; c < effect[0].size(); ++c) {
    EXPECT_GT(std::max(db(effect[0][c]), db(effect[1][c])), -40) << "client channel " << c << ": " << effect;
  }
  EXPECT_EQ(both["levels"]["clicks"], json::array());
}

// A change naming what the device lacks is a failed step, named by its member, beside what did
// take: the device has no chip terminal 9, while unit 2's volume exists.
TEST(DeviceEvents, AnEventNamingWhatTheDeviceLacksFailsNamingTheChange) {
  const json lacking = {{"terminal", 9}, {"type", "0302"}};
  const json volume = {{"index", 0x0200}, {"value", 0x0201}, {"current", "00 ec"}};
  struct Case {
    json event;
    json applied;
  };
  const Case cases[] = {
      {{{"at_ms", 5}, {"terminal_type", lacking}},
       {{"at_ms", 5}, {"changed", false}, {"unapplied", {"terminal_type"}}}},
      {{{"at_ms", 5}, {"terminal_type", lacking}, {"class_control", volume}},
       {{"at_ms", 5}, {"changed", true}, {"unapplied", {"terminal_type"}}}},
  };
  for (const Case& c : cases) {
    const std::string file = WithEvents("uac1-feedback-headset.json", json::array({c.event}));
    std::string output;
    const json report = ReportOnFile(file, "--virtual-clock", &output);
    std::remove(file.c_str());
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["events"]["applied"][0], c.applied) << c.event;
    EXPECT_EQ(report["failed"], json({"event at 5 ms: its terminal_type names what the device lacks"})) << c.event;
  }
}

// The change and the status message are told apart: a device without a status interrupt
// endpoint still turns its volume (the play hears it), it only cannot tell the driver, which
// then asks it nothing. The same event on a device with the endpoint is both.
TEST(DeviceEvents, AChangeIsReportedApartFromTheStatusMessageThatSaysSo) {
  struct Case {
    const char* device;
    bool raised;
  };
  const json events = {{{"at_ms", 20},
                        {"class_control", {{"index", 0x0200}, {"value", 0x0201}, {"current", "00 ec"}}},
                        {"status", "80 02"}}};
  const std::string tones = ToneFile({{"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 16}});
  for (const Case& c : {Case{"uac1-master-agc.json", false}, Case{"uac1-feedback-headset.json", true}}) {
    SCOPED_TRACE(c.device);
    const std::string file = WithEvents(c.device, events);
    std::string output;
    const json report = ReportOnFile(file, "--virtual-clock --play " + tones, &output);
    std::remove(file.c_str());
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["events"]["applied"], json({{{"at_ms", 20}, {"changed", true}, {"status_raised", c.raised}}}));
    EXPECT_EQ(report["levels"]["device_gain_db"], json({-20.0, -10.0})) << "channel 1 turned to -20 dB";
    if (!c.raised) {
      EXPECT_EQ(report["events"]["requests"], 0) << "nothing told the driver";
    }
  }
  std::remove(tones.c_str());
}

TEST(DeviceEvents, MalformedEventsAreRefused) {
  const std::string head = R"({"device_descriptor": "12 01 00 02 00 00 00 40 34 12 78 56 00 01 00 00 00 01",
                               "configuration_descriptor": "09 02 09 00 00 01 00 80 32", "events": )";
  const char* const refused[] = {
      R"({"at_ms": 1})",
      R"([{"status": "80 02"}])",
      R"([{"at_ms": 10}, {"at_ms": 5}])",
      R"([{"at_ms": 1, "jacks": {"terminal": 3, "entries": "01 02"}}])",
      R"([{"at_ms": 1, "terminal_type": {"terminal": 3}}])",
      R"([{"at_ms": 1, "status": "8"}])",
      R"([{"at_ms": 700000}])",
  };
  for (const char* events : refused) {
    SCOPED_TRACE(events);
    EXPECT_FALSE(testbed::ParseDeviceFile(head + events + "}").file.has_value());
  }
  const auto parsed = testbed::ParseDeviceFile(
      head +
      R"([{"at_ms": 3, "feature_control": {"unit": 2, "control": 140, "current": "01"}, "status": "80 02"},
                 {"at_ms": 9, "jacks": {"terminal": 3, "entries": "00 01 02 03 04 05 06 07"}}])" +
      "}");
  ASSERT_TRUE(parsed.file) << parsed.error;
  ASSERT_EQ(parsed.file->events.size(), 2u);
  EXPECT_EQ(parsed.file->events[0].featureControl->control, 140);
  EXPECT_EQ(parsed.file->events[0].status, (std::vector<uint8_t>{0x80, 0x02}));
  EXPECT_EQ(parsed.file->events[1].jacks->second.size(), 8u);
}

}  // namespace
