// The driver's own mute, black box through driver-host on the virtual clock: headsets whose
// render feature unit declares no controls, so that the path's mute is the driver's, silence
// every sample format they offer once it is set, in both classes, 8-bit PCM (signed on the wire
// or PCM8) and IEEE float alike; unset, the audio arrives bit-exact.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "FirstBuildOnly.h"
#include "ToneFile.h"

namespace {

using namespace host_test;
using nlohmann::json;

constexpr uint8_t kRenderFeatureUnit = 2;

// The example device file with its render feature unit's controls all cleared; the scratch path.
std::string WithoutRenderControls(const std::string& name) {
  std::ifstream in(Device(name));
  json file = json::parse(in);
  std::string hex = file["configuration_descriptor"];
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 3) bytes.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
  const bool uac2 = name.rfind("uac2-", 0) == 0;
  for (size_t at = 0; at + 3 < bytes.size() && bytes[at] != 0; at += bytes[at]) {
    if (bytes[at + 1] != 0x24 || bytes[at + 2] != 0x06 || bytes[at + 3] != kRenderFeatureUnit) continue;
    // UAC1: bControlSize then the controls; UAC2: 4-byte controls; iFeature last in both.
    const size_t first = at + (uac2 ? 5 : 6);
    for (size_t b = first; b + 1 < at + bytes[at]; ++b) bytes[b] = 0;
  }
  std::string out;
  for (uint8_t b : bytes) {
    char two[4];
    std::snprintf(two, sizeof two, "%02x ", b);
    out += two;
  }
  out.pop_back();
  file["configuration_descriptor"] = out;
  const std::string path = TempPath("no-render-controls-" + name);
  std::ofstream(path) << file.dump();
  return path;
}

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
  const std::string file = WithoutRenderControls(GetParam());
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
