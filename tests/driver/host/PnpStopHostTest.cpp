// driver-host --pnp-stop: the device stopped as Windows stops it to rebalance while a client
// streams, and started again 0.5 s later: a UAC1 class device with the ASIO interface, a UAC2
// class device, a UAC2 chip (the 2R58V2 HAL in both builds) and a UAC1 chip (the 7J17 HAL in the
// first build, a class device to the second). A stop ends every stream, so no data endpoint moves a byte
// between the stop and the start, and each client opens the restarted device anew and streams
// on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "ks/WavFile.h"

namespace {

using host_test::Report;
using nlohmann::json;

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
  const std::string play = "--play " + file + " --pnp-stop 0.5 --virtual-clock";
  const std::string stream = "--stream 1.5 --pnp-stop 0.5 --virtual-clock";
  struct Case {
    const char* device;
    const char* client;
    std::string arguments;
    std::vector<int> endpoints;    // the device's data endpoints
    std::vector<int> movingAfter;  // those the client streams on
  };
  const Case cases[] = {
      {"uac1-asio-headset.json", "play", play, {0x01, 0x82}, {0x01}},
      {"uac1-asio-headset.json", "asio", "--asio 1.5 --pnp-stop 0.5 --virtual-clock", {0x01, 0x82}, {0x01, 0x82}},
      {"uac2-clock-selector-headset.json", "play", play, {0x01, 0x82}, {0x01}},
      {"uac2-clock-selector-headset.json", "stream", stream, {0x01, 0x82}, {0x01, 0x82}},
      // Its render engine takes 7.1 only: every engine streams instead of a stereo file.
      {"chip-2r58v2-headset.json", "stream", stream, {0x01, 0x83}, {0x01, 0x83}},
      {"chip-7j17-headset.json", "play", play, {0x01, 0x82}, {0x01}},
      // The restart comes 0.02 s before the end asked for: the session waits until the
      // reopened client has streamed, so what moved after the start is counted.
      {"uac2-clock-selector-headset.json", "stream", "--stream 1.02 --pnp-stop 0.5 --virtual-clock", {0x01, 0x82},
       {0x01, 0x82}},
      {"uac1-asio-headset.json", "asio", "--asio 1.02 --pnp-stop 0.5 --virtual-clock", {0x01, 0x82}, {0x01, 0x82}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.device) + " " + c.client);
    std::string output;
    const json report = Report(c.device, c.arguments, &output);
    ASSERT_TRUE(report.is_object()) << output;
    const json& stop = report["pnp_stop"];
    EXPECT_EQ(stop["stop_status"], "0x00000000") << stop;
    EXPECT_EQ(stop["start_status"], "0x00000000") << stop;
    std::vector<int> endpoints;
    for (const json& endpoint : stop["endpoints"]) {
      endpoints.push_back(endpoint["endpoint"]);
      EXPECT_EQ(endpoint["bytes_between"], 0) << endpoint;
      const bool moving = std::count(c.movingAfter.begin(), c.movingAfter.end(), endpoint["endpoint"].get<int>()) > 0;
      if (moving) {
        EXPECT_GT(endpoint["bytes_after"], 0) << endpoint;
      }
    }
    EXPECT_EQ(endpoints, c.endpoints) << stop;
    const json reopened = {{"client", c.client}, {"after_start", "reopened"}, {"reopen_status", "0x00000000"}};
    EXPECT_EQ(stop["clients"], json::array({reopened})) << stop;
    if (report.contains("play")) {
      EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
      EXPECT_EQ(report["play"]["bytes"], 2 * 48000 * 4) << "the whole file, played on across the restart";
      // As without a stop: the file up to where the device had got reached it unchanged before
      // the stop, and the rest after the start; and the levels at the device.
      EXPECT_EQ(report["play"].value("bit_exact", false), true) << report["play"];
      EXPECT_FALSE(report.value("levels", json::object()).empty()) << "no levels";
    } else if (report.contains("stream")) {
      EXPECT_EQ(report["stream"]["status"], "0x00000000") << report["stream"];
    } else {
      EXPECT_EQ(report["asio"]["errors"], json::array()) << report["asio"];
    }
    EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
  }
  std::remove(file.c_str());
}

// A stream across a stop is judged as one without it: every engine's client, and the filter a
// client reaches it through, which the device whose terminal answers unplugged registers for no
// render engine before the stop or after the start.
TEST(DriverHostPnpStop, AStreamGetsTheSameVerdictWithAndWithoutAStop) {
  struct Case {
    const char* device;
    size_t failed;  // lines of "failed", both ways
  };
  const Case cases[] = {
      {"hostile/terminal-type-answer-unplugs-render.json", 1},
      {"uac2-clock-selector-headset.json", 0},
  };
  for (const Case& c : cases) {
    for (const char* stop : {"", " --pnp-stop 0.5"}) {
      SCOPED_TRACE(std::string(c.device) + stop);
      std::string output;
      const json report = Report(c.device, std::string("--stream 1.5 --virtual-clock") + stop, &output);
      ASSERT_TRUE(report.is_object()) << output;
      EXPECT_EQ(report["failed"].size(), c.failed) << report["failed"];
      for (const json& engine : report["stream_engines"]) {
        ASSERT_TRUE(engine.contains("stream")) << engine;
        EXPECT_EQ(engine["stream"]["status"], "0x00000000") << engine;
        EXPECT_GT(engine["stream"]["frames_delivered"], 0) << engine;
      }
    }
  }
}

}  // namespace
