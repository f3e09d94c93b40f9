// driver-host's stream run in process, on a headset whose capture endpoint fails transfers while
// the engines run: the faults show in the engine's counts as the device saw them, not hidden
// behind the client calls that all succeeded.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <chrono>
#include <thread>

#include "adapter/Adapter.h"
#include "e2e/E2eHeadset.h"
#include "host/HalReport.h"
#include "host/StreamRun.h"
#include "ExampleDeviceFiles.h"

namespace {

constexpr uint8_t kCapture = 0x82;

// Real time while it lives, as driver-host streams.
struct RealTimeClock {
  RealTimeClock() { platform::SetClockMode(platform::ClockMode::RealTime); }
  ~RealTimeClock() { platform::SetClockMode(platform::ClockMode::Virtual); }
};

TEST(DriverHostStreamRun, CountsFailedTransfersAndTheRecoveriesTheyCause) {
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath("uac1-feedback-headset.json"));
  ASSERT_TRUE(loaded.file) << loaded.error;
  e2e::StartedHeadset headset(*loaded.file);
  ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
  AudioHalInterface* hal = GetAdapterExtension(headset.Pnp().FunctionalDevice())->Hal;
  nlohmann::ordered_json engines = testbed::StreamEnginesSection(hal);
  ASSERT_EQ(engines.size(), 2u);
  {
    RealTimeClock clock;
    // Well inside the window: the faults and the recovery they start count in it.
    std::thread fault([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      headset.Device().Endpoints().FailUrbs(kCapture, 2, USBD_STATUS_DEV_NOT_RESPONDING);
    });
    testbed::RunStreams(hal, headset.Device(), 1.0, engines);
    fault.join();
  }
  const auto& render = engines[0]["stream"];
  const auto& capture = engines[1]["stream"];
  EXPECT_EQ(render["errors"], 0) << render;
  EXPECT_EQ(capture["status"], "0x00000000") << "every client call succeeded";
  EXPECT_EQ(capture["error_counts"]["failed_calls"], 0) << capture;
  EXPECT_EQ(capture["error_counts"]["urb_errors"], 2) << capture;
  EXPECT_GE(capture["error_counts"]["recoveries"].get<int>(), 1) << capture;
  EXPECT_EQ(capture["errors"], capture["error_counts"]["urb_errors"].get<int>() +
                                   capture["error_counts"]["recoveries"].get<int>());
  EXPECT_GT(capture["frames_at_device"], 0) << "the stream recovered";
  EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
}

}  // namespace
