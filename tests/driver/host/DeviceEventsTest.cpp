// A device file's scripted events, black box through driver-host: the device changes on its own
// at the time given and raises its status interrupt, the driver's status thread asks it what
// changed, and the report shows what applied and what the filters show afterwards; the refresh
// the status thread makes right after the start is over before anything is reported. A file
// whose events are malformed is refused before anything runs.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "devices/DeviceFile.h"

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
  EXPECT_EQ(report["events"]["applied"], json({{{"at_ms", 20}, {"applied", true}}}));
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

TEST(DeviceEvents, AnEventNamingWhatTheDeviceLacksSaysSo) {
  const json events = {{{"at_ms", 5}, {"terminal_type", {{"terminal", 9}, {"type", "0302"}}}}};
  const std::string file = WithEvents("uac1-feedback-headset.json", events);
  std::string output;
  const json report = ReportOnFile(file, "--virtual-clock", &output);
  std::remove(file.c_str());
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["events"]["applied"][0]["applied"], false) << "the device has no chip terminal 9";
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
