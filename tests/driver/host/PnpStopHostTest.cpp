// driver-host --pnp-stop: the device stopped as Windows stops it to rebalance while a client
// streams, and started again 0.5 s later. A stop ends every stream, so no data endpoint moves a
// byte between the stop and the start, and each client opens the restarted device anew and
// streams on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "DriverHostRun.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using nlohmann::json;

constexpr uint8_t kRenderEndpoint = 0x01;  // of uac1-asio-headset.json
constexpr uint8_t kCaptureEndpoint = 0x82;

// Two seconds of a stereo 16-bit 48 kHz pattern that is nowhere silent.
std::string TwoSecondFile() {
  const WAVEFORMATEX format = {WAVE_FORMAT_PCM, 2, 48000, 48000 * 4, 4, 16, 0};
  std::vector<uint8_t> data(2 * format.nAvgBytesPerSec);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 3) | 1;
  const std::string path = host_test::TempPath("pnp-stop.wav");
  EXPECT_TRUE(testbed::ks::WriteWavFile(path, format, data));
  return path;
}

TEST(DriverHostPnpStop, NothingMovesBetweenStopAndStartAndTheClientStreamsOnTheReopenedDevice) {
  const std::string file = TwoSecondFile();
  struct Case {
    const char* client;
    std::string arguments;
    std::vector<uint8_t> movingAfter;  // the endpoints the client streams on
  };
  const Case cases[] = {
      {"play", "--play " + file + " --pnp-stop 0.5 --virtual-clock", {kRenderEndpoint}},
      {"asio", "--asio 1.5 --pnp-stop 0.5 --virtual-clock", {kRenderEndpoint, kCaptureEndpoint}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.client);
    std::string output;
    const json report = Report("uac1-asio-headset.json", c.arguments, &output);
    ASSERT_TRUE(report.is_object()) << output;
    const json& stop = report["pnp_stop"];
    EXPECT_EQ(stop["stop_status"], "0x00000000") << stop;
    EXPECT_EQ(stop["start_status"], "0x00000000") << stop;
    ASSERT_EQ(stop["endpoints"].size(), 2u) << stop;
    for (const json& endpoint : stop["endpoints"]) {
      EXPECT_EQ(endpoint["bytes_between"], 0) << endpoint;
      const bool moving = std::count(c.movingAfter.begin(), c.movingAfter.end(), endpoint["endpoint"].get<int>()) > 0;
      if (moving) {
        EXPECT_GT(endpoint["bytes_after"], 0) << endpoint;
      }
    }
    const json reopened = {{"client", c.client}, {"after_start", "reopened"}, {"reopen_status", "0x00000000"}};
    EXPECT_EQ(stop["clients"], json::array({reopened})) << stop;
    if (report.contains("play")) {
      EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
      EXPECT_EQ(report["play"]["bytes"], 2 * 48000 * 4) << "the whole file, played on across the restart";
    } else {
      EXPECT_EQ(report["asio"]["errors"], json::array()) << report["asio"];
    }
    EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
  }
  std::remove(file.c_str());
}

}  // namespace
