/*
 * Starts the ASIO headset and opens one client of the width the test parameter picks, then closes
 * them in reverse order; StartStreaming asks for three channels, which the kernel lays out as two
 * rings.
 */
#include "AsioHeadset.h"

#include "host/DriverHostRun.h"

namespace asio_test {

testbed::DeviceFile AsioHeadsetFile() {
  return *testbed::LoadDeviceFile(host_test::Device("uac1-asio-headset.json")).file;
}

void AsioHeadset::SetUp() {
  headset = std::make_unique<e2e::StartedHeadset>(AsioHeadsetFile());
  ASSERT_EQ(headset->Start(), STATUS_SUCCESS);
  client = OpenClient();
  ASSERT_NE(client, nullptr);
}

void AsioHeadset::TearDown() {
  // The client goes before the headset, so its handle closes while the device still exists.
  client.reset();
  platform::RunWhileTimeMoves([&] { headset.reset(); });
}

std::unique_ptr<AsioClient> AsioHeadset::OpenClient() {
  auto opened = std::make_unique<AsioClient>(Is32Bit());
  // A failed open gives null, which callers check.
  if (opened->Open() != STATUS_SUCCESS) return nullptr;
  return opened;
}

void AsioHeadset::StartStreaming(AsioClient& c, ULONG bufferFrames) {
  // Both render channels share the render ring and the capture channel has its own, hence two
  // rings.
  ASSERT_EQ(c.CreateBuffers(bufferFrames, {{0, 0}, {0, 1}, {1, 0}}), STATUS_SUCCESS);
  ASSERT_EQ(c.RingAddresses().size(), 2u);
  ASSERT_EQ(c.Start(), STATUS_SUCCESS);
}

}  // namespace asio_test
