// The stream engine's block path: PCM to planar float, the DSP units in order, and back.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#include "CoreTestSupport.h"

namespace {

using coretest::Held;
using coretest::Make;
using coretest::Pcm;
using coretest::RecordingDspUnit;
using coretest::TestEngine;

// Each test gets a fresh engine with Init and InitBuffers already done. Members are destroyed in
// reverse order, so engine_ goes before units_, and the units it points at are still alive while
// it is destroyed.
class StreamEngineProcessing : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before its body runs. The StreamEngineBuffers tests further
  // down show that PCM processing fails without InitBuffers.
  void SetUp() override {
    engine_ = Make<TestEngine>();
    ASSERT_EQ(engine_->Init(0, 0), STATUS_SUCCESS);
    ASSERT_EQ(engine_->InitBuffers(), STATUS_SUCCESS);
  }

  // Units are inserted in call order, and the ordering test depends on that. EXPECT is used
  // instead of ASSERT because gtest's ASSERT macros can only appear in functions returning void.
  RecordingDspUnit* AddUnit() {
    units_.push_back(Make<RecordingDspUnit>());
    EXPECT_EQ(engine_->InsertDspUnit(units_.back().get()), STATUS_SUCCESS);
    return units_.back().get();
  }

  // ProcessLocked is called while a platform::ScopedIrql is held, and the scope ends when the call
  // returns.
  NTSTATUS ProcessAtDispatch(void* data, ULONG bytes) {
    platform::ScopedIrql dispatch;
    return engine_->ProcessLocked(data, bytes);
  }

  std::vector<Held<RecordingDspUnit>> units_;
  Held<TestEngine> engine_;
};

// Input is stereo 16-bit with 1000 frames of 4000: 2000 samples, which is 4000 bytes.
TEST_F(StreamEngineProcessing, RunsUnitsInOrderOverBlocksOf512Frames) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  RecordingDspUnit* first = AddUnit();
  RecordingDspUnit* second = AddUnit();
  first->gain = 0.5f;
  second->gain = 0.5f;
  std::vector<int16_t> pcm(1000 * 2, 4000);
  ASSERT_EQ(ProcessAtDispatch(pcm.data(), static_cast<ULONG>(pcm.size() * 2)), STATUS_SUCCESS);
  // The 1000 frames are split into one full 512-frame block and a remaining 488-frame block, and
  // every unit sees the same split.
  EXPECT_EQ(first->frames, (std::vector<ULONG>{512, 488}));
  EXPECT_EQ(second->frames, (std::vector<ULONG>{512, 488}));
  // For PCM the units get the engine's planar channel buffers, not the caller's interleaved data.
  EXPECT_EQ(first->lastData, engine_->ChannelBuffers());
  // The two gains multiply to 0.25, so 4000 × 0.25 = 1000 after conversion back to 16-bit, written
  // over the caller's buffer.
  for (int16_t sample : pcm) ASSERT_EQ(sample, 1000);
}

// A stereo 16-bit frame is 4 bytes, so 3 bytes is not a whole frame. The call fails before any
// unit runs, and the bytes are not touched.
TEST_F(StreamEngineProcessing, RefusesPartialFramesAndLeavesDataAlone) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  RecordingDspUnit* unit = AddUnit();
  unit->gain = 0.0f;
  uint8_t data[3] = {1, 2, 3};
  EXPECT_EQ(ProcessAtDispatch(data, 3), STATUS_UNSUCCESSFUL);
  EXPECT_TRUE(unit->frames.empty());
  EXPECT_EQ(data[2], 3);
}

// Mono 16-bit, 1024 frames in 2048 bytes, is two 512-frame blocks. The failing unit records its
// one 512-frame call, the next unit is never called, and the second block is never reached.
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
  // A gain of 0 would have zeroed the block if it were converted back. Both the first and the last
  // sample staying at 1234 shows neither block was written.
  EXPECT_EQ(pcm[0], 1234);
  EXPECT_EQ(pcm[1023], 1234);
}

// For an IEEE float format there is no conversion. 600 frames (4800 bytes) go to the unit as 512
// and 88, each as a pointer into the caller's interleaved buffer.
TEST_F(StreamEngineProcessing, HandsOtherTagsTheRawInterleavedBlock) {
  engine_->SetCurrentFormat(coretest::IeeeFloat(2, 48000));
  RecordingDspUnit* unit = AddUnit();
  std::vector<float> block(2 * 600, 0.25f);
  ASSERT_EQ(ProcessAtDispatch(block.data(), static_cast<ULONG>(block.size() * 4)), STATUS_SUCCESS);
  EXPECT_EQ(unit->frames, (std::vector<ULONG>{512, 88}));
  // The last call starts at frame 512, which is 1024 floats into the block.
  EXPECT_EQ(unit->lastData, static_cast<void*>(block.data() + 512 * 2));
}

// With a 20-bit PCM format the call still succeeds, but no unit runs and all 64 bytes stay 7.
TEST_F(StreamEngineProcessing, PassesSampleSizesItCannotConvert) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 20));
  RecordingDspUnit* unit = AddUnit();
  std::vector<uint8_t> pcm(64, 7);
  EXPECT_EQ(ProcessAtDispatch(pcm.data(), 64), STATUS_SUCCESS);
  EXPECT_TRUE(unit->frames.empty());
  EXPECT_EQ(pcm, std::vector<uint8_t>(64, 7));
}

// A stereo 24-bit frame is 6 bytes, so the zeroed buffer holds 16 frames.
TEST_F(StreamEngineProcessing, SetsFlushToZeroForUnitsAndRestoresTheCallersMode) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 24));
  RecordingDspUnit* unit = AddUnit();
  const unsigned before = _mm_getcsr();
  // Round toward zero and no flush-to-zero on entry: the units must see nearest and FTZ.
  _mm_setcsr((before & ~(3u << 13) & ~(1u << 15)) | (3u << 13));
  // The mode the call actually starts from, after the setting above.
  const unsigned entry = _mm_getcsr();
  std::vector<uint8_t> pcm(6 * 16);
  ProcessAtDispatch(pcm.data(), static_cast<ULONG>(pcm.size()));
  const unsigned after = _mm_getcsr();
  // The mode is restored before any check, so a failing expectation cannot leave the test thread
  // in round-toward-zero.
  _mm_setcsr(before);
  ASSERT_FALSE(unit->mxcsr.empty());
  // Inside the unit, flush-to-zero is set, rounding control is 0 (nearest), and denormals-are-zero
  // matches the caller.
  EXPECT_EQ(unit->mxcsr[0] & (1u << 15), 1u << 15);
  EXPECT_EQ(unit->mxcsr[0] & (3u << 13), 0u);
  EXPECT_EQ(unit->mxcsr[0] & (1u << 6), entry & (1u << 6));
  // The mode is compared in full here, exception flags included. The test below masks kStickyFlags
  // instead.
  EXPECT_EQ(after, entry);
}

// A process-list object that notes the float mode each call runs in.
class ModeRecordingProcessor : public StreamProcessorInterface, public CUnknown {
 public:
  // Declares NonDelegatingQueryInterface and the IUnknown methods, which forward to CUnknown. The
  // query function is defined after the class.
  DECLARE_STD_UNKNOWN();
  ModeRecordingProcessor() : CUnknown(nullptr) {}
  NTSTATUS Reserved1() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS Reserved2() override { return STATUS_NOT_IMPLEMENTED; }
  NTSTATUS StartDSP(const WAVEFORMATEXTENSIBLE*) override { return STATUS_SUCCESS; }
  NTSTATUS StopDSP() override { return STATUS_SUCCESS; }
  // Both process entries record the current MXCSR, so one type serves either list.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE*, void*, ULONG) override { return Note(); }
  NTSTATUS ProcessAlternate(const WAVEFORMATEXTENSIBLE*, void*, ULONG) override { return Note(); }
  // One value is appended per call, in call order.
  std::vector<unsigned> mxcsr;

 private:
  NTSTATUS Note() {
    mxcsr.push_back(_mm_getcsr());
    return STATUS_SUCCESS;
  }
};

// The output is cleared first, so any iid other than IID_IUnknown fails with null. IID_IUnknown
// returns the StreamProcessorInterface base with one added reference.
NTSTATUS ModeRecordingProcessor::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_IUnknown)) return STATUS_INVALID_PARAMETER;
  *out = static_cast<StreamProcessorInterface*>(this);
  AddRef();
  return STATUS_SUCCESS;
}

// MXCSR bit 15 is flush-to-zero. Bits 13–14 are rounding control: 0 nearest, 1 down, 2 up, 3
// toward zero. Bit 6 is denormals-are-zero.
constexpr unsigned kFlushToZero = 1u << 15;
constexpr unsigned kRounding = 3u << 13;
constexpr unsigned kDenormalsAreZero = 1u << 6;
constexpr unsigned kStickyFlags = 0x3Fu;  // exception flags any float work may raise
// 0x1F80 masks all six exceptions, with round-to-nearest and neither flush nor denormals-are-zero.
// This is the processor's reset value.
constexpr unsigned kDefaultMode = 0x1F80u;

// Callers' modes: each rounding mode, flush-to-zero already on or off, denormals-are-zero.
constexpr unsigned kCallerModes[] = {
    kDefaultMode,
    kDefaultMode | (1u << 13),                      // down
    kDefaultMode | (2u << 13),                      // up
    kDefaultMode | (3u << 13),                      // toward zero
    kDefaultMode | kFlushToZero,                    // already the engine's mode
    kDefaultMode | kFlushToZero | (3u << 13),       // flush, toward zero
    kDefaultMode | kDenormalsAreZero | (2u << 13),  // denormals-are-zero, up
};

// Every entry that runs units or process-list objects runs them at flush-to-zero and nearest,
// denormals-are-zero as the caller has it, and returns with the caller's mode.
TEST_F(StreamEngineProcessing, EveryEntryRunsItsUnitsInTheEnginesFloatModeAndReturnsTheCallersMode) {
  engine_->SetCurrentFormat(Pcm(2, 48000, 16));
  RecordingDspUnit* unit = AddUnit();
  // Object a goes into the FALSE list and b into the TRUE list. The entries below expect
  // ProcessAuxA to reach a and ProcessAuxB to reach b.
  Held<ModeRecordingProcessor> a = Make<ModeRecordingProcessor>();
  Held<ModeRecordingProcessor> b = Make<ModeRecordingProcessor>();
  ASSERT_EQ(engine_->AddProcessObject(FALSE, a.get()), STATUS_SUCCESS);
  ASSERT_EQ(engine_->AddProcessObject(TRUE, b.get()), STATUS_SUCCESS);
  // 40 stereo frames of 100 make 160 bytes, less than one 512-frame block.
  std::vector<int16_t> pcm(2 * 40, 100);
  const ULONG bytes = static_cast<ULONG>(pcm.size() * sizeof(int16_t));
  struct Entry {
    const char* name;
    std::function<NTSTATUS()> call;
    // This is a reference, so each entry reads the live vector as it grows with each call.
    const std::vector<unsigned>& seen;
  };
  // The aux entries are given the engine's channel buffers as their data.
  const Entry entries[] = {
      {"ProcessLocked", [&] { return ProcessAtDispatch(pcm.data(), bytes); }, unit->mxcsr},
      {"ProcessUnlocked", [&] { return engine_->ProcessUnlocked(pcm.data(), bytes); }, unit->mxcsr},
      {"ProcessAuxA", [&] { return engine_->ProcessAuxA(engine_->ChannelBuffers(), bytes); }, a->mxcsr},
      {"ProcessAuxB", [&] { return engine_->ProcessAuxB(engine_->ChannelBuffers(), bytes); }, b->mxcsr},
  };
  const unsigned saved = _mm_getcsr();
  for (const Entry& entry : entries) {
    for (unsigned mode : kCallerModes) {
      // The size is taken before the call, so the ASSERT_GT below proves that this call recorded a
      // mode, not an earlier one.
      const size_t calls = entry.seen.size();
      _mm_setcsr(mode);
      const NTSTATUS status = entry.call();
      const unsigned after = _mm_getcsr();
      // The test's own mode is restored before the checks run.
      _mm_setcsr(saved);
      ASSERT_EQ(status, STATUS_SUCCESS) << entry.name;
      ASSERT_GT(entry.seen.size(), calls) << entry.name << " ran nothing";
      const unsigned inside = entry.seen.back();
      EXPECT_EQ(inside & kFlushToZero, kFlushToZero) << entry.name << " from " << std::hex << mode;
      EXPECT_EQ(inside & kRounding, 0u) << entry.name << " from " << std::hex << mode;
      EXPECT_EQ(inside & kDenormalsAreZero, mode & kDenormalsAreZero) << entry.name << " from " << std::hex << mode;
      // Exception flags may be raised by the float work and are masked out. Every other bit must
      // come back exactly as the caller set it. There are 4 entries × 7 modes = 28 calls in all.
      EXPECT_EQ(after & ~kStickyFlags, mode) << entry.name << " from " << std::hex << mode;
    }
  }
  // The objects are removed with the same list flags they were added with.
  EXPECT_EQ(engine_->RemoveProcessObject(FALSE, a.get()), STATUS_SUCCESS);
  EXPECT_EQ(engine_->RemoveProcessObject(TRUE, b.get()), STATUS_SUCCESS);
}

// A unit that sends every odd frame of its first channel down through the denormal range and
// back up: with flush-to-zero such a frame comes out silent, without it as it went in.
class ThroughDenormalsUnit : public RecordingDspUnit {
 public:
  // Only odd frames of channel 0 are changed, starting at index 1 and stepping by 2. After the
  // second multiply by 2^-70, any sample below 2^14 in magnitude falls under the smallest normal
  // float, 2^-126. Under flush-to-zero it becomes 0 and stays 0 through both multiplies by 2^70.
  // Then the base Process records the call.
  NTSTATUS Process(const WAVEFORMATEXTENSIBLE* format, void* data, ULONG count) override {
    float* channel = static_cast<float**>(data)[0];
    const float down = std::ldexp(1.0f, -70);
    const float up = std::ldexp(1.0f, 70);
    for (ULONG i = 1; i < count; i += 2) channel[i] = channel[i] * down * down * up * up;
    return RecordingDspUnit::Process(format, data, count);
  }
};

// What the device gets does not depend on the caller's float mode: 32-bit samples of more than
// 24 significant bits round to nearest (ties to even) as floats, and a unit's denormals flush.
TEST_F(StreamEngineProcessing, SamplesRoundToNearestAndUnitsFlushDenormalsWhateverTheCallersMode) {
  engine_->SetCurrentFormat(Pcm(1, 48000, 32));
  Held<ThroughDenormalsUnit> unit = Make<ThroughDenormalsUnit>();
  ASSERT_EQ(engine_->InsertDspUnit(unit.get()), STATUS_SUCCESS);
  struct Sample {
    int32_t in;
    int32_t out;  // even frames: rounded to the float's 24 bits; odd frames: flushed
  };
  constexpr Sample kSamples[] = {
      {0x7FFFFFC1, INT32_MAX},         // nearest is 2^31, saturated; toward zero 0x7FFFFF80
      {0x01000001, 0x01000000},        // a tie, to even; up gives 0x01000002
      {0x01000003, 0x01000004},        // a tie, to even; down gives 0x01000002
      {-0x01000003, -0x01000004},      // a tie, to even; up gives -0x01000002
      {-0x7FFFFFC1, -0x7FFFFFFF - 1},  // nearest is -2^31
  };
  constexpr int kFrames = 67;  // whole vector steps and a tail
  std::vector<int32_t> expected(kFrames);
  // Odd frames expect 0, and even frames cycle through kSamples. For example, f = 12 gives (12 /
  // 2) % 5 = 1, so the expected value is 0x01000000.
  for (int f = 0; f < kFrames; ++f) expected[f] = f % 2 ? 0 : kSamples[(f / 2) % std::size(kSamples)].out;
  const unsigned saved = _mm_getcsr();
  for (unsigned mode : kCallerModes) {
    // Processing writes back into the buffer, so it is rebuilt for each caller mode.
    std::vector<int32_t> pcm(kFrames);
    // Odd frames carry 0x40000000, which must come out of the denormal unit as 0.
    for (int f = 0; f < kFrames; ++f) pcm[f] = f % 2 ? 0x40000000 : kSamples[(f / 2) % std::size(kSamples)].in;
    _mm_setcsr(mode);
    const NTSTATUS status = ProcessAtDispatch(pcm.data(), static_cast<ULONG>(pcm.size() * sizeof(int32_t)));
    const unsigned after = _mm_getcsr();
    _mm_setcsr(saved);
    ASSERT_EQ(status, STATUS_SUCCESS);
    // The same expected output must be produced under every caller mode.
    EXPECT_EQ(pcm, expected) << "caller's mode " << std::hex << mode;
    EXPECT_EQ(after & ~kStickyFlags, mode);
  }
}

// With no units, ProcessUnlocked still succeeds. After a gain-2 unit is added, 32 bytes of stereo
// 16-bit, which is 8 frames, go through one call, and 100 becomes 200.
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

// This engine skips InitBuffers. ProcessLocked on PCM then fails without calling the unit and
// without touching the data.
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

// With a pool fault armed through platform::FailCall, InitBuffers reports
// STATUS_INSUFFICIENT_RESOURCES. After ClearFaults, the same engine succeeds on a second try, so a
// failed attempt does not stop a retry.
TEST(StreamEngineBuffers, InitBuffersFailsWhenAnyChannelBufferIsMissing) {
  Held<TestEngine> engine = Make<TestEngine>();
  ASSERT_EQ(engine->Init(0, 0), STATUS_SUCCESS);
  platform::FailCall(platform::Fault::Pool, 5);
  EXPECT_EQ(engine->InitBuffers(), STATUS_INSUFFICIENT_RESOURCES);
  platform::ClearFaults();
  EXPECT_EQ(engine->InitBuffers(), STATUS_SUCCESS);
}

}  // namespace
