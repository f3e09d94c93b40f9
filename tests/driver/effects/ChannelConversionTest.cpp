// The channel-conversion unit in a render stream engine's DSP list: the plain down-mix to two
// channels, limited at full scale 256 frames late, rear peaks in the linked gain, the float
// format the limiter gets, and the failures of Attach and Process.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cmath>
#include <vector>

#include "effects/EffectsPoolTags.h"
#include "effects/USB20ChannelConversion.h"
#include "core/CoreTestSupport.h"

namespace {

using coretest::Held;
using coretest::Make;
// Outputs trail their inputs by this many frames, so the tests compare output frame i with input
// frame i - kLatency and expect silence before it.
constexpr ULONG kLatency = EffectBlockProcessor::kLatencyFrames;

// Exposes the engine's DSP unit list so tests can count the attached units and fetch them.
class ConversionEngine : public coretest::TestEngine {
 public:
  ULONG DspUnitCount() const { return m_DspUnits->GetCount(); }
  // The unit pointer starts null, so the result stays null if GetAt does not write one.
  DspUnitInterface* DspUnit(LONG index) const {
    DspUnitInterface* unit = nullptr;
    m_DspUnits->GetAt(index, &unit);
    return unit;
  }
};

// A render engine with the unit attached, and eight planar channels to run through it.
class ChannelConversion : public testing::Test {
 protected:
  // A render engine with its buffers ready; an ASSERT failing here stops the test before any unit
  // is attached.
  void SetUp() override {
    engine_ = Make<ConversionEngine>();
    ASSERT_EQ(engine_->Init(kEngineDirectionRender, 10), STATUS_SUCCESS);
    ASSERT_EQ(engine_->InitBuffers(), STATUS_SUCCESS);
  }

  // Exactly one unit must be in the list after the attach; any other count gives null, which
  // callers catch with ASSERT_NE.
  DspUnitInterface* Attach() {
    EXPECT_EQ(AttachChannelConversion(nullptr, engine_.get()), STATUS_SUCCESS);
    return engine_->DspUnitCount() == 1 ? engine_->DspUnit(0) : nullptr;
  }

  // The attached unit after the engine's DSP start with the stream format.
  DspUnitInterface* Started(const WAVEFORMATEXTENSIBLE& format) {
    DspUnitInterface* unit = Attach();
    if (unit != nullptr) {
      EXPECT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
    }
    return unit;
  }

  // Runs frames of every channel through the unit in pieces of the given size.
  static void Run(DspUnitInterface* unit, const WAVEFORMATEXTENSIBLE& format, std::vector<std::vector<float>>& ch,
                  ULONG piece) {
    // The frame count comes from channel 0, so all eight vectors must be at least that long. Each
    // call gets pointers advanced by the frames already done, and the last piece is cut short:
    // 2048 frames in pieces of 100 make 20 calls of 100 and one of 48.
    const ULONG frames = static_cast<ULONG>(ch[0].size());
    for (ULONG done = 0; done < frames; done += piece) {
      float* pointers[8];
      for (ULONG c = 0; c < 8; ++c) pointers[c] = ch[c].data() + done;
      ASSERT_EQ(unit->Process(&format, pointers, std::min(piece, frames - done)), STATUS_SUCCESS);
    }
  }

  Held<ConversionEngine> engine_;
};

// Channel c is a sine stepping 0.01·(c+1) radians per frame, so every channel differs, and level
// sets the peak.
std::vector<std::vector<float>> Programme(ULONG frames, float level) {
  std::vector<std::vector<float>> ch(8, std::vector<float>(frames));
  for (ULONG c = 0; c < 8; ++c)
    for (ULONG i = 0; i < frames; ++i) ch[c][i] = level * std::sin(0.01f * (c + 1) * static_cast<float>(i));
  return ch;
}

TEST_F(ChannelConversion, EightChannelsLeaveAsThePlainDownmixDelayedByTheLimiter) {
  const WAVEFORMATEXTENSIBLE format = coretest::Pcm(8, 48000, 16);
  DspUnitInterface* unit = Started(format);
  ASSERT_NE(unit, nullptr);
  constexpr ULONG kFrames = 2048;
  const auto input = Programme(kFrames, 0.1f);  // quiet enough that the limiter passes it at gain 1
  auto ch = input;
  Run(unit, format, ch, 100);
  for (ULONG i = 0; i < kFrames; ++i) {
    const bool early = i < kLatency;
    // For i < kLatency this unsigned subtraction wraps, but the ternaries below only read j when
    // early is false.
    const ULONG j = i - kLatency;
    // Channel 2 enters both sides at 0.707 and channel 3 enters both at 1. Channels 4 and 6 go to
    // the left, and 5 and 7 go to the right. At level 0.1 the sum peaks at 0.1 · 4.707 ≈ 0.47,
    // below full scale.
    const float left = early ? 0 : input[0][j] + 0.707f * input[2][j] + input[3][j] + input[4][j] + input[6][j];
    const float right = early ? 0 : input[1][j] + 0.707f * input[2][j] + input[3][j] + input[5][j] + input[7][j];
    ASSERT_NEAR(ch[0][i], left, 1e-5f) << i;
    ASSERT_NEAR(ch[1][i], right, 1e-5f) << i;
    // What was folded into the pair is not heard again.
    for (ULONG c = 2; c < 8; ++c) ASSERT_EQ(ch[c][i], 0.0f) << "channel " << c << " at " << i;
  }
}

TEST_F(ChannelConversion, LoudMaterialStaysAtFullScaleAndARearPeakLowersTheMixedPair) {
  const WAVEFORMATEXTENSIBLE format = coretest::Pcm(8, 48000, 24);
  DspUnitInterface* unit = Started(format);
  ASSERT_NE(unit, nullptr);
  constexpr ULONG kFrames = 4096;
  // At 0.9 a side can reach about 0.9 · 4.707 ≈ 4.24, so the limiter has to lower the gain.
  auto loud = Programme(kFrames, 0.9f);
  Run(unit, format, loud, 480);
  // This holds for every channel, including the emptied ones 2 to 7, with a tiny margin for float
  // rounding.
  for (ULONG c = 0; c < 8; ++c)
    for (float v : loud[c]) ASSERT_LE(std::fabs(v), 1.0f + 1e-6f) << "channel " << c;

  // Quiet fronts, one loud rear channel: the linked gain takes the fronts down with it.
  unit->Reset();
  auto ch = Programme(kFrames, 0.05f);
  // Only the right side receives channel 5, so any drop on the left can come only from the linked
  // gain.
  for (ULONG i = 0; i < kFrames; ++i) ch[5][i] = 4.0f * std::sin(0.02f * static_cast<float>(i));
  // The left sum's bound without limiting: 0.05 · 4.707 ≈ 0.235.
  const float quietLeftPeak = 0.05f * (1 + 0.707f + 1 + 1 + 1);
  Run(unit, format, ch, 512);
  float leftPeak = 0;
  // Skips the start, where the output is still the latency's silence and the gain is still
  // settling.
  for (ULONG i = 2 * kLatency; i < kFrames; ++i) leftPeak = std::max(leftPeak, std::fabs(ch[0][i]));
  EXPECT_LT(leftPeak, 0.5f * quietLeftPeak);
}

TEST_F(ChannelConversion, TwoChannelsAreOnlyLimitedAndFloatStreamsAreRefused) {
  // Going by the format cases below, false gives a plain record rather than an extensible one.
  const WAVEFORMATEXTENSIBLE stereo = coretest::Pcm(2, 44100, 16, false);
  DspUnitInterface* unit = Started(stereo);
  ASSERT_NE(unit, nullptr);
  auto ch = Programme(1024, 0.3f);
  const auto input = ch;
  Run(unit, stereo, ch, 256);
  // At 0.3 the stereo input stays under the ceiling, so each channel comes out exactly as it went
  // in, one latency late and with nothing mixed.
  for (ULONG i = kLatency; i < 1024; ++i) {
    ASSERT_FLOAT_EQ(ch[0][i], input[0][i - kLatency]);
    ASSERT_FLOAT_EQ(ch[1][i], input[1][i - kLatency]);
  }
  const WAVEFORMATEXTENSIBLE floats = coretest::IeeeFloat(8, 48000);
  // Process works in place, so comparing this copy with ch afterwards shows the refused call wrote
  // nothing.
  auto untouched = ch;
  float* pointers[8];
  for (ULONG c = 0; c < 8; ++c) pointers[c] = untouched[c].data();
  EXPECT_EQ(unit->Process(&floats, pointers, 1024), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(untouched, ch);
  EXPECT_EQ(unit->Process(nullptr, pointers, 1024), STATUS_UNSUCCESSFUL);
}

TEST(ChannelConversionFloatFormat, PcmRecordsBecomeThirtyTwoBitFloatWithTheirChannelsAndRate) {
  struct Case {
    WAVEFORMATEXTENSIBLE in;
    USHORT tag;
    bool extensible;
  } const cases[] = {
      {coretest::Pcm(8, 48000, 16), WAVE_FORMAT_EXTENSIBLE, true},
      {coretest::Pcm(2, 44100, 24, false), WAVE_FORMAT_IEEE_FLOAT, false},
      {coretest::IeeeFloat(6, 96000), WAVE_FORMAT_EXTENSIBLE, true},
  };
  for (const Case& c : cases) {
    // Keeps the channel count and rate. An extensible input stays extensible with a float
    // subformat, and a plain record gets the IEEE float tag.
    const WAVEFORMATEXTENSIBLE f = CUSB20ChannelConversion::FloatFormatOf(c.in);
    EXPECT_EQ(f.Format.wFormatTag, c.tag);
    EXPECT_EQ(f.Format.nChannels, c.in.Format.nChannels);
    EXPECT_EQ(f.Format.nSamplesPerSec, c.in.Format.nSamplesPerSec);
    EXPECT_EQ(f.Format.wBitsPerSample, 32);
    // Four bytes per sample: eight channels give 32 bytes per frame and 32 · 48000 = 1,536,000
    // bytes a second.
    EXPECT_EQ(f.Format.nBlockAlign, c.in.Format.nChannels * 4);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, f.Format.nBlockAlign * c.in.Format.nSamplesPerSec);
    if (c.extensible) {
      EXPECT_EQ(f.Samples.wValidBitsPerSample, 32);
      EXPECT_TRUE(IsEqualGUID(f.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT));
    }
  }
}

TEST_F(ChannelConversion, AnswersOnlyItsDspInterface) {
  DspUnitInterface* unit = Attach();
  ASSERT_NE(unit, nullptr);
  // Starts non-null so the check below shows the refusal clears it.
  PVOID out = reinterpret_cast<PVOID>(1);
  EXPECT_EQ(unit->QueryInterface(IID_IUnknown, &out), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(unit->QueryInterface(IID_DspUnitInterface, &out), STATUS_SUCCESS);
  EXPECT_EQ(out, unit);
  // Balances the reference taken by the successful query.
  unit->Release();
}

TEST_F(ChannelConversion, AttachFailuresInsertNothingAndLeaveNoPool) {
  struct Case {
    ULONG tag;
    NTSTATUS expected;
  } const cases[] = {
      {kTagSrHp, STATUS_INVALID_PARAMETER},       // the unit itself
      {kTagUac2, STATUS_INSUFFICIENT_RESOURCES},  // the limiter object
      {kTagDsps, STATUS_INSUFFICIENT_RESOURCES},  // the limiter's rings
  };
  for (const Case& c : cases) {
    // Fails only allocations with this tag. The faults are cleared right after the call so the
    // checks and the next case allocate normally.
    platform::FailPoolTag(c.tag);
    EXPECT_EQ(AttachChannelConversion(nullptr, engine_.get()), c.expected) << platform::TagText(c.tag);
    platform::ClearFaults();
    EXPECT_EQ(engine_->DspUnitCount(), 0u);
    // Nothing tagged for the unit or its limiter may stay allocated after a failed attach.
    for (const platform::PoolUsage& u : platform::OutstandingPool()) {
      EXPECT_NE(u.tag, kTagSrHp);
      EXPECT_NE(u.tag, kTagUac2);
    }
  }
}

}  // namespace
