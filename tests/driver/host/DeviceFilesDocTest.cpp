// docs/device-files.md's examples held to the driver: each JSON block of the page, written out as
// a user following it would, starts in this build on the class HAL the page says and its event
// makes the driver read the changed control.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DriverHostRun.h"

namespace {

using namespace host_test;

std::vector<std::string> JsonBlocks() {
  const auto path = std::filesystem::path(KORVEL_TESTBED_DEVICES).parent_path().parent_path() / "docs" /
                    "device-files.md";
  std::ifstream in(path);
  const std::string doc(std::istreambuf_iterator<char>(in), {});
  std::vector<std::string> blocks;
  const std::string open = "```json\n";
  for (size_t at = doc.find(open); at != std::string::npos; at = doc.find(open, at)) {
    at += open.size();
    const size_t end = doc.find("```", at);
    if (end == std::string::npos) break;
    blocks.push_back(doc.substr(at, end - at));
    at = end;
  }
  return blocks;
}

TEST(DeviceFilesDoc, EachExampleStartsOnItsClassHalAndItsEventIsHeard) {
  // In the page's order.
  const std::vector<std::string> hals = {"CHalUAC10", "CHalUAC20"};
  const std::vector<std::string> blocks = JsonBlocks();
  ASSERT_EQ(blocks.size(), hals.size()) << "an example without a row here, or a row without one";
  for (size_t i = 0; i < blocks.size(); ++i) {
    SCOPED_TRACE(hals[i]);
    const std::string path = TempPath("doc-example-" + std::to_string(i) + ".json");
    std::ofstream(path) << blocks[i];
    const nlohmann::json report = ReportOnFile(path, "--stream 0.2 --virtual-clock");
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["hal"], hals[i]);
    EXPECT_EQ(report["failed"], nlohmann::json::array());
    const nlohmann::json& events = report["events"];
    ASSERT_EQ(events["applied"].size(), 1u) << events;
    EXPECT_EQ(events["applied"][0]["changed"], true);
    EXPECT_EQ(events["applied"][0]["status_raised"], true);
    EXPECT_GT(events["requests"].get<int>(), 0) << "the driver did not read the changed control";
    std::filesystem::remove(path);
  }
}

}  // namespace
