// A run far longer than what any buffer of driver-host could hold is judged and written whole:
// past 64 MiB of audio a recording is compared to its last byte, and the files of a recording and
// of what the device received during a play hold every byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <nlohmann/json.hpp>
#include <string>

#include "DriverHostRun.h"
#include "ToneFile.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using host_test::TempPath;
using host_test::ToneFile;
using nlohmann::json;

// 200 s of the float headset's mono 96 kHz capture: 76.8 MB, past the 64 MiB driver-host once
// kept, on the virtual clock so it takes seconds.
TEST(DriverHostLongRun, RecordsPastWhatWasOnceKeptBitExactAndWhole) {
  const std::string path = TempPath("long-record.wav");
  const json report = Report("uac2-float-headset.json", "--virtual-clock --record-seconds 200 --record " + path);
  ASSERT_TRUE(report.is_object());
  const json& record = report["record"];
  EXPECT_EQ(record["status"], "0x00000000") << record;
  EXPECT_EQ(record["bit_exact"], true) << record;
  EXPECT_EQ(report["failed"], json::array());
  const uint64_t bytes = record.value("bytes", uint64_t{0});
  EXPECT_GT(bytes, uint64_t{64} << 20);
  // All but the leading silence of at most a millisecond.
  EXPECT_GE(record["frames_compared"].get<uint64_t>() + 96, record["frames_delivered"].get<uint64_t>()) << record;
  const auto written = testbed::ks::ReadWavFile(path);
  ASSERT_TRUE(written.Audio) << written.Error;
  EXPECT_EQ(written.Audio->Data.size(), bytes);
  std::remove(path.c_str());
}

// Six minutes of stereo 16-bit tones at 48 kHz (69 MB) played with the device's end written.
TEST(DriverHostLongRun, WritesAllADeviceReceivedPastWhatWasOnceKept) {
  const json format = {{"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 16}};
  auto tones = testbed::ks::ReadWavFile(ToneFile(format));
  ASSERT_TRUE(tones.Audio) << tones.Error;
  constexpr int kQuarterSeconds = 4 * 360;
  std::vector<uint8_t> data;
  data.reserve(tones.Audio->Data.size() * kQuarterSeconds);
  for (int i = 0; i < kQuarterSeconds; ++i) data.insert(data.end(), tones.Audio->Data.begin(), tones.Audio->Data.end());
  const std::string played = TempPath("long-play.wav");
  ASSERT_TRUE(testbed::ks::WriteWavFile(played, tones.Audio->Format, data));
  const std::string recording = TempPath("long-device-recording.wav");
  const json report =
      Report("uac1-feedback-headset.json", "--virtual-clock --play " + played + " --device-recording " + recording);
  std::remove(played.c_str());
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["play"]["bit_exact"], true) << report["play"];
  EXPECT_EQ(report["device_recording"]["bit_exact"], true) << report["device_recording"];
  const auto received = testbed::ks::ReadWavFile(recording);
  std::remove(recording.c_str());
  ASSERT_TRUE(received.Audio) << received.Error;
  // The device got all of it, the drain's silence after.
  EXPECT_GE(received.Audio->Data.size(), data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(),
                         std::search(received.Audio->Data.begin(), received.Audio->Data.end(), data.begin(),
                                     data.begin() + (1 << 20))))
      << "what the device received holds the played file as one run";
}

}  // namespace
