// driver-host's ASIO session on the example headset that offers the interface, and on one that
// does not.
#include <gtest/gtest.h>

#include "host/DriverHostRun.h"

namespace {

using host_test::Report;
using nlohmann::json;

// On the virtual clock, so a busy machine cannot thin out the switches counted.
TEST(DriverHostAsio, ASessionCountsBufferSwitchesOnTheDevicesLatency) {
  std::string output;
  const json report = Report("uac1-asio-headset.json", "--asio 0.5 --virtual-clock", &output);
  ASSERT_TRUE(report.is_object()) << output;
  const json& asio = report["asio"];
  EXPECT_EQ(asio["errors"], json::array()) << asio;
  EXPECT_EQ(asio["latency_table_ms"], 20);
  EXPECT_EQ(asio["buffer_frames"], 960);
  EXPECT_EQ(asio["output_channels"], 2);
  EXPECT_EQ(asio["input_channels"], 1);
  EXPECT_GT(asio["buffer_switches"], 50) << asio;
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
}

// A system sleep in the middle of the session, with a second client's Stop held in D3: the
// owner streams again after it and the other client's Stop is refused. The sleep takes no time
// of the virtual clock, so the second half counts the switches of the first, however busy the
// machine that runs the sleep is.
TEST(DriverHostAsio, ASleepWithAnotherClientsStopLeavesTheOwnerStreaming) {
  std::string output;
  const json report = Report("uac1-asio-headset.json", "--asio 2 --virtual-clock --sleep 1 --sleep-stop", &output);
  ASSERT_TRUE(report.is_object()) << output;
  const json& asio = report["asio"];
  EXPECT_EQ(asio["errors"], json::array()) << asio;
  const int before = asio["switches_before_sleep"].get<int>();
  EXPECT_GT(before, 40) << asio;
  EXPECT_GE(asio["switches_after_sleep"], before - before / 20) << asio;
  EXPECT_EQ(asio["sleep_stop_status"], "0xC000000D") << asio;
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;

  const json plain = Report("uac1-asio-headset.json", "--asio 0.5 --virtual-clock", &output);
  ASSERT_TRUE(plain.is_object()) << output;
  EXPECT_FALSE(plain["asio"].contains("switches_after_sleep")) << plain["asio"];
}

// On the virtual clock a session with a sleep gives one report on every run, with or without
// another client's Stop held across it: the sleep takes none of the session's time, both halves
// count the same switches, and each ring counts those of the half after the wake.
TEST(DriverHostAsio, ASleepOnTheVirtualClockGivesTheSameFiguresOnEveryRun) {
  for (const char* options :
       {"--asio 2 --virtual-clock --sleep 1", "--asio 2 --virtual-clock --sleep 1 --sleep-stop"}) {
    SCOPED_TRACE(options);
    std::string output;
    const json first = Report("uac1-asio-headset.json", options, &output);
    ASSERT_TRUE(first.is_object()) << output;
    const json& asio = first["asio"];
    EXPECT_EQ(asio["errors"], json::array()) << asio;
    EXPECT_EQ(asio["seconds"], 2.0) << asio;
    EXPECT_GT(asio["switches_before_sleep"], 40) << asio;
    EXPECT_EQ(asio["switches_after_sleep"], asio["switches_before_sleep"]) << asio;
    ASSERT_EQ(asio["rings"].size(), 2u) << asio;
    for (const json& ring : asio["rings"]) EXPECT_EQ(ring["switches"], asio["switches_after_sleep"]) << asio;
    for (int run = 0; run < 2; ++run) EXPECT_EQ(Report("uac1-asio-headset.json", options, &output), first) << output;
  }
}

// A sleep asked for after the session's last switch still comes at its second, the held Stop
// refused across it, and the session lasts at least the seconds asked for.
TEST(DriverHostAsio, ASleepInTheLastBufferOfTheSessionStillComes) {
  for (const char* at : {"1.99", "1.999"}) {
    SCOPED_TRACE(at);
    std::string output;
    const json report =
        Report("uac1-asio-headset.json", std::string("--asio 2 --virtual-clock --sleep-stop --sleep ") + at, &output);
    ASSERT_TRUE(report.is_object()) << output;
    const json& asio = report["asio"];
    EXPECT_EQ(asio["errors"], json::array()) << asio;
    EXPECT_EQ(asio["sleep_stop_status"], "0xC000000D") << asio;
    EXPECT_GE(asio["seconds"], 2.0) << asio;
    EXPECT_GE(asio["switches_before_sleep"], 390) << "a switch every 5 ms up to the sleep: " << asio;
  }
}

TEST(DriverHostAsio, ADeviceWithoutTheInterfaceSaysSo) {
  std::string output;
  const json report = Report("uac1-feedback-headset.json", "--asio 0.2", &output);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_TRUE(report["asio"].contains("error")) << report["asio"];
}

}  // namespace
