// Feature units whose volume sits on the master and on each channel at once (the device starts
// each at -10 dB), black box through driver-host on the virtual clock: the level a client sets
// on the path's volume node and reads back is the level the device applies, headphones and
// microphone, in both classes and both builds.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "FeatureUnitVariant.h"
#include "RecordedLevels.h"
#include "ToneFile.h"
#include "devices/AudioEndpoints.h"

namespace {

using namespace host_test;
using nlohmann::json;

constexpr double kToleranceDb = 1;  // the 8-bit recording's steps
constexpr double kRenderDb = -12;
constexpr double kCaptureDb = -6;

struct LevelsRow {
  const char* example;
  // The headphones' stereo unit 2 and the microphone's mono unit 5: mute and volume on the
  // master, volume on each channel.
  std::vector<FeatureControlsEdit> edits;
};

const LevelsRow kRows[] = {
    {"uac1-eight-bit-pcm-headset.json", {{2, {0x03, 0x02, 0x02}}, {5, {0x03, 0x02}}}},
    {"uac2-generic-headset.json", {{5, {0x0F, 0, 0, 0, 0x0C, 0, 0, 0}}}},
};

class MasterAndChannelLevels : public ::testing::TestWithParam<LevelsRow> {};

TEST_P(MasterAndChannelLevels, TheNodesLevelIsTheLevelTheDeviceApplies) {
  const std::string file = WithFeatureControls(GetParam().example, GetParam().edits);
  std::string output;
  const json info = ReportOnFile(file, "", &output);
  ASSERT_TRUE(info.is_object()) << output;
  ASSERT_EQ(info["start_status"], "0x00000000") << output;
  const json* render = nullptr;
  for (const json& engine : info["stream_engines"]) {
    if (engine["direction"] == "render" && render == nullptr) render = &engine;
  }
  ASSERT_NE(render, nullptr) << info["stream_engines"];

  // The microphone's volume is the first volume node, the headphones' the second.
  const std::string record = TempPath("levels-record.wav");
  const json run = ReportOnFile(file,
                                "--virtual-clock --play " + ToneFile((*render)["formats"][0]) + " --record " + record +
                                    " --record-seconds 0.25 --set volume:volume=" + std::to_string(kCaptureDb) +
                                    " --set volume#1:volume=" + std::to_string(kRenderDb),
                                &output);
  ASSERT_TRUE(run.is_object()) << output;
  ASSERT_EQ(run["settings"].size(), 2u) << run["settings"];
  for (const json& setting : run["settings"]) EXPECT_EQ(setting["status"], "0x00000000") << setting;
  EXPECT_EQ(run["settings"][0]["values"], json({kCaptureDb})) << run["settings"];
  EXPECT_EQ(run["settings"][1]["values"], json({kRenderDb, kRenderDb})) << run["settings"];

  const json& gains = run["levels"]["device_gain_db"];
  ASSERT_EQ(gains.size(), 2u) << run["levels"];
  for (const json& gain : gains) EXPECT_NEAR(gain.get<double>(), kRenderDb, kToleranceDb) << run["levels"];

  const double toneDb = 20 * std::log10(testbed::kTestToneLevel);
  for (double peak : RecordedPeaksDb(record)) EXPECT_NEAR(peak, toneDb + kCaptureDb, kToleranceDb);
  std::remove(record.c_str());
}

INSTANTIATE_TEST_SUITE_P(BothClasses, MasterAndChannelLevels, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<LevelsRow>& info) {
                           return std::string(info.param.example).substr(0, 4);
                         });

}  // namespace
