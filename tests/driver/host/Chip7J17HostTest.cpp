// The 7J17 example device end to end: 7.1 played through the chip's render stream reaches the
// device with the third and fourth channel pairs exchanged, as the chip wires them; the
// recording comes back in the capture format; nothing is left in pool after removal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "FirstBuildOnly.h"
#include "host/DriverHostRun.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using host_test::TempPath;

WAVEFORMATEX SevenOne() {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 8;
  format.nSamplesPerSec = 48000;
  format.wBitsPerSample = 16;
  format.nBlockAlign = 16;
  format.nAvgBytesPerSec = 48000 * 16;
  return format;
}

// The bytes of each frame as the device should receive them: pairs 3 and 4 exchanged where
// the 7J17 render stream runs, as played where the class stream does.
std::vector<uint8_t> AtDevice(const std::vector<uint8_t>& played, bool swapped) {
  if (!swapped) return played;
  std::vector<uint8_t> out = played;
  for (size_t frame = 0; frame + 16 <= out.size(); frame += 16) {
    std::copy(played.begin() + frame + 12, played.begin() + frame + 16, out.begin() + frame + 8);
    std::copy(played.begin() + frame + 8, played.begin() + frame + 12, out.begin() + frame + 12);
  }
  return out;
}

TEST(Chip7J17Host, PlaysSevenOneWithTheChipsPairOrderRecordsAndRemovesWhole) {
  const WAVEFORMATEX format = SevenOne();
  std::vector<uint8_t> audio(format.nAvgBytesPerSec / 4);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = uint8_t((i * 131) ^ (i >> 8) ^ 0x5A);
  const std::string play = TempPath("7j17-play.wav");
  const std::string device = TempPath("7j17-device.wav");
  const std::string record = TempPath("7j17-record.wav");
  ASSERT_TRUE(testbed::ks::WriteWavFile(play, format, audio));
  std::string output;
  const nlohmann::json report = Report(
      "chip-7j17-headset.json",
      "--virtual-clock --play " + play + " --device-recording " + device + " --record " + record +
          " --record-seconds 0.5",
      &output);
  ASSERT_TRUE(report.is_object()) << output;
  const bool chipHal = !IsSecondBuild();  // the second build takes the chip for a class headset
  EXPECT_EQ(report["hal"], chipHal ? "CHal7J17" : "CHalUAC10");
  EXPECT_EQ(report["start_status"], "0x00000000") << output;
  EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
  EXPECT_EQ(report["device_recording"]["bit_exact"], !chipHal);
  const auto received = testbed::ks::ReadWavFile(device);
  ASSERT_TRUE(received.Audio) << received.Error;
  EXPECT_EQ(received.Audio->Format.nChannels, 8);
  const std::vector<uint8_t> expected = AtDevice(audio, chipHal);
  EXPECT_NE(std::search(received.Audio->Data.begin(), received.Audio->Data.end(), expected.begin(), expected.end()),
            received.Audio->Data.end());

  EXPECT_EQ(report["record"]["status"], "0x00000000") << report["record"];
  const auto recorded = testbed::ks::ReadWavFile(record);
  ASSERT_TRUE(recorded.Audio) << recorded.Error;
  EXPECT_EQ(recorded.Audio->Format.nChannels, 2);
  EXPECT_EQ(recorded.Audio->Data.size(), recorded.Audio->Format.nAvgBytesPerSec / 2);
  EXPECT_EQ(report["remove_status"], "0x00000000");
  EXPECT_EQ(report["pool_outstanding"], nlohmann::json::array()) << output;
  for (const std::string& path : {play, device, record}) std::remove(path.c_str());
}

}  // namespace
