// The stream engine's block path: PCM to planar float, the DSP units in order, and back.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cstring>
#include <vector>

#include "CoreTestSupport.h"

namespace {

using coretest::Held;
using coretest::Make;
using coretest::Pcm;
using coretest::RecordingDspUnit;
using coretest::TestEngine;

class StreamEngineProcessing : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = Make<TestEngine>();
    ASSERT_EQ(engine_->Init(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(engine_->InitBuffers(), STATUS_SUCCESS);
  }

  RecordingDspUnit* AddUnit() {
    units_.push_back(Make<RecordingDspUnit>());
    EXPECT_EQ(engine_->InsertDspUnit(units_.back().get()), STATUS_SUCCESS);
    return units_.back().get();
  }

  NTSTATUS ProcessAtDispatch(void* data, ULONG bytes) {
    platform::ScopedIrql dispatch;
    return engine_->ProcessLocked(data, bytes);
  }

  std::vector<Held<RecordingDspUnit>> units_;
  Held<TestEngine> engine_;
};

TEST_F(StreamEngineProcessing, RunsUnitsInOrderOverBlocksOf512Frames) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  RecordingDspUnit* first = AddUnit();
  RecordingDspUnit* second = AddUnit();
  first->gain = 0.5f;
  second->gain = 0.5f;
  std::vector<int16_t> pcm(1000 * 2, 4000);
  ASSERT_EQ(ProcessAtDispatch(pcm.data(), static_cast<ULONG>(pcm.size() * 2)), STATUS_SUCCESS);
  EXPECT_EQ(first->frames, (std::vector<ULONG>{512, 488}));
  EXPECT_EQ(second->frames, (std::vector<ULONG>{512, 488}));
  EXPECT_EQ(first->lastData, engine_->ChannelBuffers());
  for (int16_t sample : pcm) ASSERT_EQ(sample, 1000);
}

TEST_F(StreamEngineProcessing, RefusesPartialFramesAndLeavesDataAlone) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  RecordingDspUnit* unit = AddUnit();
  unit->gain = 0.0f;
  uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(ProcessAtDispatch(data, 3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(unit->frames.empty());
  EXPECT_EQ(data[2], 3);
}

TEST_F(StreamEngineProcessing, FailingUnitStopsTheCallAndLeavesItsBlockUnconverted) {
  engine_->SetCurrentFormat(Pcm(1, 48000, 16));
  RecordingDspUnit* failing = AddUnit();
  failing->gain = 0.0f;
  failing->failAtCall = 1;
  RecordingDspUnit* after = AddUnit();
  std::vector<int16_t> pcm(1024, 1234);
  EXPECT_EQ(ProcessAtDispatch(pcm.data(), 2048), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(failing->frames, (std::vector<ULONG>{512}));
  EXPECT_TRUE(after->frames.empty());
  EXPECT_EQ(pcm[0], 1234);
  EXPECT_EQ(pcm[1023], 1234);
}

TEST_F(StreamEngineProcessing, HandsOtherTagsTheRawInterleavedBlock) {
  engine_->SetCurrentFormat(coretest::IeeeFloat(2, 48000));
  RecordingDspUnit* unit = AddUnit();
  std::vector<float> block(2 * 600, 0.25f);
  ASSERT_EQ(ProcessAtDispatch(block.data(), static_cast<ULONG>(block.size() * 4)), STATUS_SUCCESS);
  EXPECT_EQ(unit->frames, (std::vector<ULONG>{512, 88}));
  EXPECT_EQ(unit->lastData, static_cast<void*>(block.data() + 512 * 2));
}

TEST_F(StreamEngineProcessing, PassesSampleSizesItCannotConvert) {
  WAVEFORMATEXTENSIBLE eightBit = Pcm(2, 48000, 8);
  engine_->SetCurrentFormat(eightBit);
  RecordingDspUnit* unit = AddUnit();
  std::vector<uint8_t> pcm(64, 7);
  EXPECT_EQ(ProcessAtDispatch(pcm.data(), 64), STATUS_SUCCESS);
  EXPECT_TRUE(unit->frames.empty());
  EXPECT_EQ(pcm, std::vector<uint8_t>(64, 7));
}

TEST_F(StreamEngineProcessing, SetsFlushToZeroForUnitsAndRestoresTheCallersMode) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 24));
  RecordingDspUnit* unit = AddUnit();
  const unsigned before = _mm_getcsr();
  // Round toward zero and no flush-to-zero on entry: the units must see nearest and FTZ.
  _mm_setcsr((before & ~(3u << 13) & ~(1u << 15)) | (3u << 13));
  const unsigned entry = _mm_getcsr();
  std::vector<uint8_t> pcm(6 * 16);
  ProcessAtDispatch(pcm.data(), static_cast<ULONG>(pcm.size()));
  const unsigned after = _mm_getcsr();
  _mm_setcsr(before);
  ASSERT_FALSE(unit->mxcsr.empty());
  EXPECT_EQ(unit->mxcsr[0] & (1u << 15), 1u << 15);
  EXPECT_EQ(unit->mxcsr[0] & (3u << 13), 0u);
  EXPECT_EQ(unit->mxcsr[0] & (1u << 6), entry & (1u << 6));
  EXPECT_EQ(after, entry);
}

TEST_F(StreamEngineProcessing, UnlockedPathRunsOnlyTheDspUnits) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  std::vector<int16_t> pcm(16, 100);
  EXPECT_EQ(engine_->ProcessUnlocked(pcm.data(), 32), STATUS_SUCCESS);
  RecordingDspUnit* unit = AddUnit();
  unit->gain = 2.0f;
  EXPECT_EQ(engine_->ProcessUnlocked(pcm.data(), 32), STATUS_SUCCESS);
  EXPECT_EQ(unit->frames, (std::vector<ULONG>{8}));
  EXPECT_EQ(pcm[15], 200);
}

TEST(StreamEngineBuffers, PcmWithoutFloatBuffersFailsAndLeavesDataAlone) {
  Held<TestEngine> engine = Make<TestEngine>();
  ASSERT_EQ(engine->Init(0, 0), STATUS_SUCCESS);
  engine->SetCurrentFormat(Pcm(2, 48000, 16));
  Held<RecordingDspUnit> unit = Make<RecordingDspUnit>();
  ASSERT_EQ(engine->InsertDspUnit(unit.get()), STATUS_SUCCESS);
  std::vector<int16_t> pcm(8, 5);
  {
    platform::ScopedIrql dispatch;
    EXPECT_EQ(engine->ProcessLocked(pcm.data(), 16), STATUS_UNSUCCESSFUL);
  }
  EXPECT_TRUE(unit->frames.empty());
  EXPECT_EQ(pcm, std::vector<int16_t>(8, 5));
}

TEST(StreamEngineBuffers, InitBuffersFailsWhenAnyChannelBufferIsMissing) {
  Held<TestEngine> engine = Make<TestEngine>();
  ASSERT_EQ(engine->Init(0, 0), STATUS_SUCCESS);
  platform::FailCall(platform::Fault::Pool, 5);
  EXPECT_EQ(engine->InitBuffers(), STATUS_INSUFFICIENT_RESOURCES);
  platform::ClearFaults();
  EXPECT_EQ(engine->InitBuffers(), STATUS_SUCCESS);
}

}  // namespace
