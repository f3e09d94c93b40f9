/*
 * Runs the driver-host program as a child process against example device files and checks what it
 * reports. DriverHost merges stderr into stdout and returns the exit code. A successful run must
 * therefore print nothing but the JSON report, which the tests parse and inspect field by field; a
 * report written with --report leaves the output empty. Bad arguments and bad device files must
 * end with exit code 2 and a message naming the problem.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

namespace {

struct HostRun {
  int exitCode;
  std::string output;
};

// Runs driver-host with a deadline (timeout(1)), collecting stdout and stderr.
HostRun DriverHost(const std::string& arguments) {
  // The build-time path constant is pasted between string literals, and 2>&1 puts the program's
  // diagnostics in the same output.
  const std::string command = "timeout 60 " KORVEL_DRIVER_HOST " " + arguments + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, {}};
  std::string output;
  // Output is read in 4096-byte chunks until fread returns 0.
  std::array<char, 4096> chunk{};
  while (size_t n = fread(chunk.data(), 1, chunk.size(), pipe)) output.append(chunk.data(), n);
  const int status = pclose(pipe);
  // A child killed by a signal has no exit status and counts as -1, the same as a failed popen.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string Device(const char* name) { return std::string(KORVEL_TESTBED_DEVICES) + "/" + name; }

constexpr const char* kBuild = KORVEL_BUILD_NAME;

// A headset without a chip string goes to the chip HAL named by its vendor and product, and
// that HAL is not built yet: the start fails as not implemented, naming the class it chose, and
// the device still goes away without leaving anything behind.
TEST(DriverHost, ReportsAChosenChipHalThatIsNotBuiltAsANotImplementedStart) {
  struct Case {
    const char* device;
    const char* hal;
  };
  const Case cases[] = {
      {"uac1-headset.json", "CHalAb093V1"},
      {"uac2-headset.json", "CHalAb093V1"},
  };
  for (const Case& c : cases) {
    // Each device runs once with a plain removal and once with --surprise-removal appended.
    for (const char* removal : {"", " --surprise-removal"}) {
      SCOPED_TRACE(std::string(c.device) + removal);
      const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + Device(c.device) + removal);
      ASSERT_EQ(run.exitCode, 0) << run.output;
      // parse throws on anything that is not pure JSON, so stray text in the output fails the
      // test.
      const auto report = nlohmann::json::parse(run.output);
      EXPECT_EQ(report["build"], kBuild);
      EXPECT_EQ(report["device"]["vid"], "0x3F11");
      EXPECT_EQ(report["device"]["manufacturer"], "Korvel Audio");
      EXPECT_EQ(report["start_status"], "0xC0000002");
      EXPECT_EQ(report["hal"], c.hal);
      EXPECT_TRUE(report["subdevices"].empty());
      EXPECT_EQ(report["remove_status"], "0x00000000");
      EXPECT_TRUE(report["pool_outstanding"].empty()) << run.output;
      for (const char* key : {"physical_connections", "device_interfaces", "device_properties"}) {
        EXPECT_TRUE(report.contains(key)) << key;
      }
    }
  }
}

TEST(DriverHost, WritesTheReportToAFileWhenAsked) {
  const std::string path = ::testing::TempDir() + kBuild + "-driver-host-report.json";
  // Removing any leftover file first means the later fopen proves that this run wrote it.
  std::remove(path.c_str());
  const HostRun run = DriverHost(std::string("--build ") + kBuild + " --device " + Device("uac1-headset.json") + " --report " + path);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  EXPECT_TRUE(run.output.empty()) << run.output;
  FILE* file = std::fopen(path.c_str(), "r");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  std::remove(path.c_str());
}

TEST(DriverHost, BadCommandLinesAndDeviceFilesExitWithTwoNamingTheProblem) {
  struct Case {
    std::string arguments;
    const char* mentions;
  };
  const std::string bad = ::testing::TempDir() + kBuild + "-bad-device.json";
  // The bad file has a device descriptor but no configuration_descriptor, which is the field its
  // case expects the message to name.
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
  };
  for (const Case& c : cases) {
    const HostRun run = DriverHost(c.arguments);
    EXPECT_EQ(run.exitCode, 2) << c.arguments;
    EXPECT_NE(run.output.find(c.mentions), std::string::npos) << c.arguments << ": " << run.output;
  }
  std::remove(bad.c_str());
}

}  // namespace
