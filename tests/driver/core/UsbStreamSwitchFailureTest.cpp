// A client switch that fails and whose way back fails too: the stream names no client any more,
// is closed, and the client that ran before can still leave cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "UsbStreamTestSupport.h"

namespace {

using namespace coretest;

TEST(UsbStreamSwitchFailure, AFailedWayBackLeavesTheStreamClosedAndTheOldClientFreeToLeave) {
  PendingIrpQueue lower;
  auto hal = Make<FakeUsbHal>(&lower);
  auto stream = Make<TestRenderStream>();
  ASSERT_EQ(stream->Init(0, static_cast<AudioHalInterface*>(hal.get()), 0), STATUS_SUCCESS);
  ASSERT_EQ(stream->InitBuffers(), STATUS_SUCCESS);
  const WAVEFORMATEXTENSIBLE waveFormat = Pcm(2, 48000, 16);
  const WAVEFORMATEXTENSIBLE asioFormat = Pcm(2, 48000, 24);
  ASSERT_EQ(stream->InsertWaveFormat(&waveFormat, 1), STATUS_SUCCESS);
  ASSERT_EQ(stream->InsertWaveFormat(&asioFormat, 2), STATUS_SUCCESS);
  auto* api = static_cast<StreamEngineInterface*>(stream.get());

  // Stopping a transfer waits for its URBs; the bus completes them meanwhile.
  std::atomic<bool> stop{false};
  std::thread bus([&] {
    while (!stop) {
      if (!lower.CompleteOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });

  RecordingClient wave, asio;
  StreamClientRecord* waveRecord = nullptr;
  StreamClientRecord* asioRecord = nullptr;
  ASSERT_EQ(api->AcquireStream(3, &waveFormat, 10, 2, RecordingClient::Callback, &wave, &waveRecord), STATUS_SUCCESS);
  ASSERT_EQ(api->AcquireStream(5, &asioFormat, 2, 2, RecordingClient::Callback, &asio, &asioRecord), STATUS_SUCCESS);
  ULONG length = 0, frame = 0;
  ASSERT_EQ(api->PrepareStream(waveRecord->Registration, &length, &frame), STATUS_SUCCESS);
  ASSERT_EQ(api->StartStream(waveRecord->Registration, frame + 5, &length, nullptr), STATUS_SUCCESS);

  stream->failOpens = 2;  // the ASIO format, then the WaveRT format on the way back
  EXPECT_EQ(api->PrepareStream(asioRecord->Registration, &length, &frame), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(stream->GetState(), kStreamClosed);
  EXPECT_EQ(stream->opened, (std::vector<ULONG>{3}));

  api->PauseStream(waveRecord->Registration, nullptr);
  EXPECT_EQ(api->UnprepareStream(waveRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(api->ReleaseStream(waveRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(api->ReleaseStream(asioRecord->Registration), STATUS_SUCCESS);
  EXPECT_EQ(stream->GetState(), kStreamClosed);
  stop = true;
  bus.join();
}

}  // namespace
