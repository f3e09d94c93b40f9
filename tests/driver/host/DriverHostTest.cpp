// driver-host's command line and report, black box: the program runs as a user runs it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "DriverHostRun.h"

namespace {

using namespace host_test;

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
  const std::vector<Case> cases =
      secondBuild ? std::vector<Case>{{"uac1-headset.json", nullptr, "0xC0000001"}}
                  : std::vector<Case>{{"uac2-headset.json", "CHalAb093V1", "0xC000000D"}};
  for (const Case& c : cases) {
    for (const char* removal : {"", " --surprise-removal"}) {
      SCOPED_TRACE(std::string(c.device) + removal);
      const HostRun run =
          DriverHost(std::string("--build ") + kBuild + " --device " + Device(c.device) + removal + " --stream 0.2");
      ASSERT_EQ(run.exitCode, 0) << run.output;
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
  const HostRun run =
      DriverHost(std::string("--build ") + kBuild + " --device " + Device("uac1-headset.json") + " --report " + path);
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
  };
  for (const Case& c : cases) {
    const HostRun run = DriverHost(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << c.arguments << ": " << run.output;
  }
  std::remove(bad.c_str());
}

}  // namespace
