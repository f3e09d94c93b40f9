// The example feedback headset whose chip offers the ASIO interface, started through
// Plug and Play, and ASIO clients of either width that open its interface.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include <testing/platform.h>

#include "asio/AsioClient.h"
#include "e2e/E2eHeadset.h"

namespace asio_test {

using testbed::asio::AsioClient;
using testbed::asio::Answer;
using testbed::asio::DwordBytes;

constexpr ULONG kRenderRing = 0;  // rings in stream-engine order: render, then capture
constexpr ULONG kCaptureRing = 1;
constexpr ULONG kRenderRingBytes = 7680;   // 40 ms of 2 channels of 16 bits at 48 kHz
constexpr ULONG kCaptureRingBytes = 3840;  // 40 ms of 1 channel

testbed::DeviceFile AsioHeadsetFile();

struct AsioHeadset : ::testing::TestWithParam<bool> {
  void SetUp() override;
  void TearDown() override;
  bool Is32Bit() const { return GetParam(); }
  std::unique_ptr<AsioClient> OpenClient();
  // Creates buffers for both render channels and the capture channel and starts them.
  void StartStreaming(AsioClient& client, ULONG bufferFrames = 96);

  std::unique_ptr<e2e::StartedHeadset> headset;
  std::unique_ptr<AsioClient> client;
};

}  // namespace asio_test
