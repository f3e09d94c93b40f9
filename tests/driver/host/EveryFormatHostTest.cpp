// Every format an engine offers reaches the device through driver-host as a user would use it:
// a file in that format played bit-exact, a recording in the engine's own format compared
// bit-exact and written with the valid bits it was recorded in, and a file whose format the
// engine does not offer played in the engine's own, converted.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "DriverHostRun.h"
#include "ExampleDeviceFiles.h"
#include "ToneFile.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using host_test::ReportOnFile;
using host_test::TempPath;
using host_test::ToneFile;
using nlohmann::json;

// The engine a direction's first WaveRT filter serves: its subdevice is the engine's name and
// "Wave".
std::optional<json> FirstFilterEngine(const json& report, const std::string& direction) {
  for (const json& filter : report["filters"]) {
    if (filter.value("direction", "") != direction) continue;
    for (const json& engine : report["stream_engines"]) {
      if (filter["subdevice"] == engine["name"].get<std::string>() + "Wave") return engine;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Whether each device channel carries its own client channel alone, as a plain path gives them:
// a chip's engine that mixes a wider file down, or maps its channels to the device's own order,
// changes the audio by design and is judged by the play's status alone.
bool ChannelsInOrder(const json& report) {
  if (!report.contains("levels")) return false;
  const json& matrix = report["levels"]["matrix_db"];
  for (size_t device = 0; device < matrix.size(); ++device) {
    for (size_t client = 0; client < matrix[device].size(); ++client) {
      const json& db = matrix[device][client];
      const bool heard = db.is_number() && db.get<double>() > -6;
      if (heard != (client == device)) return false;
    }
  }
  return !matrix.empty();
}

class EveryOfferedFormat : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryOfferedFormat, PlaysEachRenderFormatAndRecordsTheEnginesOwn) {
  const json started = Report(GetParam(), "--virtual-clock");
  ASSERT_TRUE(started.is_object());
  if (const auto render = FirstFilterEngine(started, "render")) {
    for (const json& format : (*render)["formats"]) {
      const json report = Report(GetParam(), "--virtual-clock --play " + ToneFile(format));
      ASSERT_TRUE(report.is_object()) << format;
      EXPECT_EQ(report["play"]["status"], "0x00000000") << format << report["play"];
      if (ChannelsInOrder(report)) {
        EXPECT_EQ(report["play"]["bit_exact"], true) << format << report["play"];
      }
    }
  }
  if (const auto capture = FirstFilterEngine(started, "capture")) {
    const std::string path = TempPath("every-format-record.wav");
    const json report = Report(GetParam(), "--virtual-clock --record-seconds 0.1 --record " + path);
    ASSERT_TRUE(report.is_object());
    const json& record = report["record"];
    EXPECT_EQ(record["status"], "0x00000000") << record;
    EXPECT_EQ(record["bit_exact"], true) << record;
    const auto written = testbed::ks::ReadWavFile(path);
    ASSERT_TRUE(written.Audio) << written.Error;
    const WAVEFORMATEX& wave = written.Audio->Format;
    const unsigned validBits = written.Audio->ValidBits != 0 ? written.Audio->ValidBits : wave.wBitsPerSample;
    bool offered = false;
    for (const json& format : (*capture)["formats"]) {
      offered = offered || (format["channels"] == wave.nChannels && format["sample_rate"] == wave.nSamplesPerSec &&
                            format["bits_per_sample"] == wave.wBitsPerSample && format["valid_bits"] == validBits);
    }
    EXPECT_TRUE(offered) << "the header's format is none the engine offers: " << record["format"] << " valid bits "
                         << validBits << " of " << (*capture)["formats"];
  }
}

INSTANTIATE_TEST_SUITE_P(EveryFormatHost, EveryOfferedFormat, ::testing::ValuesIn(EveryDeviceFile()),
                         DeviceFileTestName);

// A file in a format the engine does not offer plays in the engine's own at the file's channels
// and rate, its samples converted; what the device received is written in that format.
TEST(EveryFormatHost, PlaysAFileTheEngineDoesNotOfferConverted) {
  struct Case {
    const char* device;
    json file;
    unsigned deviceBits;  // the container of the engine's own format at the file's shape
  };
  const Case cases[] = {
      {"uac2-output-only-speaker.json", {{"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 32}}, 24},
      {"uac2-output-only-speaker.json",
       {{"sub_format", "ieee_float"}, {"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 32}},
       24},
      {"uac2-float-headset.json", {{"channels", 2}, {"sample_rate", 48000}, {"bits_per_sample", 16}}, 32},
  };
  for (const Case& c : cases) {
    const std::string recording = TempPath("converted-device-recording.wav");
    const json report =
        Report(c.device, "--virtual-clock --play " + ToneFile(c.file) + " --device-recording " + recording);
    ASSERT_TRUE(report.is_object()) << c.device << c.file;
    EXPECT_EQ(report["play"]["status"], "0x00000000") << c.device << report["play"];
    EXPECT_EQ(report["play"]["bit_exact"], true) << c.device << report["play"];
    EXPECT_EQ(report["failed"], json::array()) << c.device;
    const auto received = testbed::ks::ReadWavFile(recording);
    ASSERT_TRUE(received.Audio) << received.Error;
    EXPECT_EQ(received.Audio->Format.wBitsPerSample, c.deviceBits) << c.device << c.file;
  }
}

}  // namespace

namespace {

// A capture engine whose every setting is 24 valid bits in a 32-bit container: the microphone
// example with its 16-bit setting given the second one's format and packet size.
std::string WideContainerMicrophone() {
  json device = json::parse(std::ifstream(host_test::Device("uac2-input-only-microphone.json")));
  std::string descriptors = device["configuration_descriptor"];
  const std::string sixteenBit = "06 24 02 01 02 10 07 05 82 05 34 00";
  const size_t at = descriptors.find(sixteenBit);
  EXPECT_NE(at, std::string::npos);
  if (at != std::string::npos) descriptors.replace(at, sixteenBit.size(), "06 24 02 01 04 18 07 05 82 05 68 00");
  device["configuration_descriptor"] = descriptors;
  const std::string path = TempPath("wide-container-microphone.json");
  std::ofstream(path) << device.dump();
  return path;
}

}  // namespace

// The recording is in the engine's own format and its header says the valid bits.
TEST(EveryFormatHost, RecordsAWideContainerWithItsValidBits) {
  const std::string path = TempPath("wide-container-record.wav");
  const json report = ReportOnFile(WideContainerMicrophone(), "--virtual-clock --record-seconds 0.1 --record " + path);
  ASSERT_TRUE(report.is_object());
  EXPECT_EQ(report["record"]["status"], "0x00000000") << report["record"];
  EXPECT_EQ(report["record"]["bit_exact"], true) << report["record"];
  const auto written = testbed::ks::ReadWavFile(path);
  ASSERT_TRUE(written.Audio) << written.Error;
  EXPECT_EQ(written.Audio->Format.wBitsPerSample, 32);
  EXPECT_EQ(written.Audio->ValidBits, 24);
}
