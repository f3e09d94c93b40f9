// The driver's own mute, black box through driver-host on the virtual clock: headsets whose
// render feature unit declares no controls, so that the path's mute is the driver's, silence
// every sample format they offer once it is set, in both classes, 8-bit PCM (signed on the wire
// or PCM8) and IEEE float alike; unset, the audio arrives bit-exact.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "DriverHostRun.h"
#include "FeatureUnitVariant.h"
#include "FirstBuildOnly.h"
#include "ToneFile.h"

namespace {

using namespace host_test;
using nlohmann::json;

constexpr uint8_t kRenderFeatureUnit = 2;

// Every device channel silent: no level, or one the device's units silence.
bool Silent(const json& levels) {
  for (const json& peak : levels["peak_dbfs"]) {
    if (!peak.is_null() && peak.get<double>() > -100) return false;
  }
  return !levels["peak_dbfs"].empty();
}

class SoftwareMuteHost : public ::testing::TestWithParam<const char*> {};

TEST_P(SoftwareMuteHost, SilencesEveryFormatTheEngineOffers) {
  if (!IsSecondBuild()) GTEST_SKIP() << "the first build refuses a feature unit without mute";
  // A render feature unit that declares no controls: the path's mute is the driver's.
  const std::string file = WithFeatureControls(GetParam(), {{kRenderFeatureUnit, {}}});
  std::string output;
  const json info = ReportOnFile(file, "", &output);
  ASSERT_TRUE(info.is_object()) << output;
  ASSERT_EQ(info["start_status"], "0x00000000") << output;
  size_t formats = 0;
  for (const json& engine : info["stream_engines"]) {
    if (engine["direction"] != "render") continue;
    for (const json& format : engine["formats"]) {
      SCOPED_TRACE(format.dump());
      ++formats;
      const std::string play = "--virtual-clock --play " + ToneFile(format);
      const json plain = ReportOnFile(file, play, &output);
      ASSERT_TRUE(plain.is_object()) << output;
      EXPECT_EQ(plain["play"]["bit_exact"], true) << plain["play"];
      EXPECT_FALSE(Silent(plain["levels"])) << plain["levels"];

      const json muted = ReportOnFile(file, play + " --set mute:mute=1", &output);
      ASSERT_TRUE(muted.is_object()) << output;
      EXPECT_EQ(muted["settings"][0]["values"], json({1})) << muted["settings"];
      EXPECT_EQ(muted["play"]["status"], "0x00000000") << muted["play"];
      EXPECT_TRUE(Silent(muted["levels"])) << "read back muted, heard " << muted["levels"];
    }
  }
  EXPECT_GT(formats, 0u) << info["stream_engines"];
}

INSTANTIATE_TEST_SUITE_P(BothClasses, SoftwareMuteHost,
                         ::testing::Values("uac1-eight-bit-pcm-headset.json", "uac1-eight-bit-pcm8-headset.json",
                                           "uac1-float-headset.json", "uac2-eight-bit-pcm-headset.json",
                                           "uac2-eight-bit-pcm8-headset.json", "uac2-float-headset.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           std::string name;
                           for (const char* c = info.param; *c != '.'; ++c) name += std::isalnum(*c) ? *c : '_';
                           return name;
                         });

}  // namespace
