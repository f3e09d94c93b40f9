// The USB stream's limiter: created with the stream (a missing one is not a failure), given the
// client's format when a transfer starts, reset when it stops, and the effect pass of the chip
// render streams over 16-bit client data.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "UsbStreamTestSupport.h"

namespace {

using namespace coretest;

constexpr ULONG kLatency = EffectBlockProcessor::kLatencyFrames;

// The test render stream with its limiter and effect pass in reach.
class LimitedRenderStream : public TestRenderStream {
 public:
  EffectBlockProcessor* Limiter() const { return m_EffectProcessor; }
  // The pass as a chip render stream runs it while building a URB.
  void EffectPass(std::vector<int16_t>& pcm) {
    platform::ScopedIrql dispatch;
    RunEffectPass(pcm.data(), static_cast<ULONG>(pcm.size() * sizeof(int16_t)), TRUE);
  }
};

uint64_t Outstanding(ULONG tag) {
  uint64_t blocks = 0;
  for (const auto& usage : platform::OutstandingPool())
    if (usage.tag == tag) blocks += usage.count;
  return blocks;
}

// Stereo 16-bit frames: a ramp on the left, its negative on the right.
std::vector<int16_t> StereoRamp(ULONG frames) {
  std::vector<int16_t> pcm(frames * 2);
  for (ULONG i = 0; i < frames; ++i) {
    pcm[2 * i] = static_cast<int16_t>((i * 97) % 32768);
    pcm[2 * i + 1] = static_cast<int16_t>(-pcm[2 * i]);
  }
  return pcm;
}

class UsbStreamLimiterTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (record_ != nullptr) Leave();
    lower_.CompleteAll();
    stream_.Reset();
    hal_.Reset();
  }

  // failTag: every allocation with this tag fails while the stream initialises.
  void CreateStream(ULONG failTag = 0) {
    hal_ = Make<FakeUsbHal>(&lower_);
    stream_ = Make<LimitedRenderStream>();
    if (failTag != 0) platform::FailPoolTag(failTag);
    const NTSTATUS status = stream_->Init(0, static_cast<AudioHalInterface*>(hal_.get()), 0);
    platform::ClearFaults();
    ASSERT_EQ(status, STATUS_SUCCESS);
    ASSERT_EQ(stream_->InitBuffers(), STATUS_SUCCESS);
    ASSERT_EQ(stream_->InsertWaveFormat(&format_, 1), STATUS_SUCCESS);
  }

  StreamEngineInterface* Api() { return static_cast<StreamEngineInterface*>(stream_.get()); }

  // Acquire, prepare and start, as the WaveRT stream does on its way to KSSTATE_RUN.
  void Start() {
    ASSERT_EQ(Api()->AcquireStream(3, &format_, 10, 2, RecordingClient::Callback, &client_, &record_),
              STATUS_SUCCESS);
    client_.record = record_;
    ULONG length = 0, frame = 0;
    ASSERT_EQ(Api()->PrepareStream(record_->Registration, &length, &frame), STATUS_SUCCESS);
    ASSERT_EQ(Api()->StartStream(record_->Registration, frame + 5, &length, nullptr), STATUS_SUCCESS);
  }

  // Pause while the bus completes the URBs in flight, then unprepare and release.
  void Leave() {
    std::atomic<bool> stop{false};
    std::thread bus([&] {
      while (!stop) {
        if (!lower_.CompleteOne()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    EXPECT_EQ(Api()->PauseStream(record_->Registration, nullptr), STATUS_SUCCESS);
    stop = true;
    bus.join();
    EXPECT_EQ(Api()->UnprepareStream(record_->Registration), STATUS_SUCCESS);
    EXPECT_EQ(Api()->ReleaseStream(record_->Registration), STATUS_SUCCESS);
    record_ = nullptr;
  }

  WAVEFORMATEXTENSIBLE format_ = Pcm(2, 48000, 16);
  PendingIrpQueue lower_;
  Held<FakeUsbHal> hal_;
  Held<LimitedRenderStream> stream_;
  RecordingClient client_;
  StreamClientRecord* record_ = nullptr;
};

TEST_F(UsbStreamLimiterTest, InitCreatesTheLimiterAndTheDestructorFreesIt) {
  CreateStream();
  ASSERT_NE(stream_->Limiter(), nullptr);
  EXPECT_EQ(Outstanding(kTagUsbs), 2u);  // the limiter and the setting's format record
  EXPECT_EQ(Outstanding(kTagDsps), 16u);
  stream_.Reset();
  EXPECT_EQ(Outstanding(kTagDsps), 0u);
  EXPECT_EQ(Outstanding(kTagUsbs), 0u);
}

TEST_F(UsbStreamLimiterTest, AStreamWithoutItsLimiterStillStarts) {
  for (ULONG tag : {kTagDsps, kTagUsbs}) {
    CreateStream(tag);
    EXPECT_EQ(stream_->Limiter(), nullptr) << platform::TagText(tag);
    EXPECT_EQ(Outstanding(kTagDsps), 0u);
    Start();
    EXPECT_EQ(lower_.Pending(), 2u);
    std::vector<int16_t> pcm = StereoRamp(600);
    const std::vector<int16_t> original = pcm;
    stream_->EffectPass(pcm);
    EXPECT_EQ(pcm, original);
    Leave();
    lower_.CompleteAll();
    stream_.Reset();
    hal_.Reset();
  }
}

TEST_F(UsbStreamLimiterTest, StartGivesTheClientFormatAndTheEffectPassDelaysByTheLatency) {
  CreateStream();
  std::vector<int16_t> idle = StereoRamp(300);
  const std::vector<int16_t> idleOriginal = idle;
  stream_->EffectPass(idle);
  EXPECT_EQ(idle, idleOriginal);  // no transfer yet: no format, nothing to do

  Start();
  // More than one planar chunk of 512 frames, so the pass walks the buffer in pieces.
  const std::vector<int16_t> input = StereoRamp(1500);
  std::vector<int16_t> pcm = input;
  stream_->EffectPass(pcm);
  for (ULONG i = 0; i < 2 * kLatency; ++i) ASSERT_EQ(pcm[i], 0) << i;
  for (ULONG i = 2 * kLatency; i < pcm.size(); ++i) ASSERT_EQ(pcm[i], input[i - 2 * kLatency]) << i;
}

TEST_F(UsbStreamLimiterTest, StopResetsTheLimiter) {
  CreateStream();
  Start();
  std::vector<int16_t> before = StereoRamp(400);
  stream_->EffectPass(before);
  Leave();
  // What the limiter still held before the stop is gone: silence comes out first.
  std::vector<int16_t> after = StereoRamp(kLatency);
  stream_->EffectPass(after);
  for (int16_t sample : after) ASSERT_EQ(sample, 0);
}

}  // namespace
