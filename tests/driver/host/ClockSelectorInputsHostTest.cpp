// driver-host on a UAC2 headset whose streaming terminals take their clock through a clock
// selector one of whose inputs is no clock (an id nothing has, or a unit): the selector runs
// from its input that is a clock, so the device starts and both directions stream at the device.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "uac1/UacDescriptorBuilder.h"
#include "uac2/Uac2DescriptorBuilder.h"

namespace {

using namespace host_test;
using nlohmann::json;

// Clock source 10 and selector 12 of the row's inputs, which clocks both streaming terminals.
std::vector<uint8_t> SelectorClockedHeadset(const std::array<uint8_t, 2>& selectorInputs) {
  uac2test::Uac2DescriptorBuilder b;
  b.ClockSource(10).ClockSelector(12, {selectorInputs[0], selectorInputs[1]});
  b.InputTerminal(1, 0x0101, 12, 2).FeatureUnit(2, 1, {uac2test::kMuteVolume, 0, 0});
  b.OutputTerminal(3, 0x0302, 2, 10).InputTerminal(4, 0x0201, 10, 1);
  b.FeatureUnit(5, 4, {uac2test::kMuteVolume, 0}).OutputTerminal(6, 0x0101, 5, 12);
  return b.Streaming(1, 1, 2, {{2, 16}}).Streaming(2, 6, 1, {{2, 16}}, false).Build();
}

TEST(ClockSelectorInputs, ASelectorWithOneClockInputClocksStreamsThatMoveTheirFrames) {
  const struct {
    const char* what;
    std::array<uint8_t, 2> inputs;
  } rows[] = {
      {"its first input names nothing", {{13, 10}}},
      {"its second input names nothing", {{10, 13}}},
      {"its first input is a unit", {{5, 10}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    std::ifstream in(Device("uac2-generic-headset.json"));
    json file = json::parse(in);
    file["configuration_descriptor"] = uac1test::UacDescriptorBuilder::Hex(SelectorClockedHeadset(row.inputs));
    file.erase("controls");
    const std::string path = TempPath("clock-selector-inputs.json");
    std::ofstream(path) << file.dump();
    std::string output;
    const json report = ReportOnFile(path, "--stream 0.1 --virtual-clock", &output);
    std::remove(path.c_str());
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["start_status"], "0x00000000") << output;
    EXPECT_EQ(report["pool_outstanding"], json::array());
    ASSERT_EQ(report["stream_engines"].size(), 2u) << output;
    const double seconds = report["stream_seconds"];
    for (const json& engine : report["stream_engines"]) {
      SCOPED_TRACE(engine["name"].get<std::string>());
      const json& stream = engine["stream"];
      EXPECT_EQ(stream["status"], "0x00000000") << stream;
      // 0.99 of the window: the 10-ms transfer in flight when it closes is not counted.
      const double rate = engine["formats"][0]["sample_rate"];
      EXPECT_GE(stream["frames_at_device"].get<double>(), rate * (seconds - 0.0101)) << stream;
    }
  }
}

}  // namespace
