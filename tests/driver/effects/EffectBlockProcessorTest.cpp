// The block limiter through its owner's calling order: latency, block boundaries that follow the
// running position, the ceiling with one block of look-ahead, the 20-block hold and the slow
// release, the lift of quiet material, linked channels, Reset, and pool failures.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "effects/EffectBlockProcessor.h"
#include "core/CoreTestSupport.h"

namespace {

using coretest::kTestTag;
constexpr ULONG kBlock = EffectBlockProcessor::kBlockFrames;
constexpr ULONG kLatency = EffectBlockProcessor::kLatencyFrames;

using Signal = std::vector<float>;
using Channels = std::vector<Signal>;

// A processor as its owners set it up: zero-filled non-paged memory, constructed in place,
// allocated, then mode 0, the maximum gain, the ceiling and the stream's format.
class Limiter {
 public:
  explicit Limiter(USHORT channels, float maxGain = 1.0f, float ceiling = 1.0f, ULONG rate = 48000) {
    memory_ = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EffectBlockProcessor), kTestTag);
    RtlZeroMemory(memory_, sizeof(EffectBlockProcessor));
    processor_ = EffectBlockProcessor::Construct(memory_);
    allocated_ = processor_->Allocate();
    processor_->SetMode(0);
    processor_->SetParameter(maxGain);
    processor_->SetGain(ceiling);
    const WAVEFORMATEXTENSIBLE format = coretest::IeeeFloat(channels, rate);
    processor_->SetFormat(&format);
  }
  ~Limiter() {
    processor_->Free();
    ExFreePoolWithTag(memory_, kTestTag);
  }
  Limiter(const Limiter&) = delete;
  Limiter& operator=(const Limiter&) = delete;

  bool Allocated() const { return allocated_; }
  EffectBlockProcessor* operator->() const { return processor_; }

  // Runs the channels through in calls of the given sizes (repeated), in place; with a heard
  // count, through the call that writes back only that many channels.
  void Run(Channels& channels, const std::vector<ULONG>& pieces = {kBlock}, ULONG heard = 0) {
    const ULONG frames = static_cast<ULONG>(channels.front().size());
    for (ULONG done = 0, i = 0; done < frames; ++i) {
      const ULONG n = std::min(pieces[i % pieces.size()], frames - done);
      std::vector<float*> pointers;
      for (Signal& s : channels) pointers.push_back(s.data() + done);
      if (heard == 0)
        processor_->Process(pointers.data(), n);
      else
        processor_->Process(pointers.data(), n, heard);
      done += n;
    }
  }

 private:
  void* memory_ = nullptr;
  EffectBlockProcessor* processor_ = nullptr;
  bool allocated_ = false;
};

// Quiet material with loud bursts at places that do and do not fall on block boundaries.
Signal Programme(ULONG frames) {
  Signal s(frames);
  for (ULONG i = 0; i < frames; ++i) s[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  for (ULONG at : {400u, 1290u, 3000u})
    for (ULONG i = at; i < at + 90 && i < frames; ++i) s[i] = 3.5f * std::sin(0.3f * static_cast<float>(i));
  return s;
}

float PeakOf(const Signal& s, ULONG from = 0) {
  float peak = 0.0f;
  for (ULONG i = from; i < s.size(); ++i) peak = std::max(peak, std::fabs(s[i]));
  return peak;
}

TEST(EffectBlockProcessor, FirstFramesAfterAResetAreSilenceAndAnImpulseLeavesAfterTheLatency) {
  for (ULONG k : {0u, 1u, 127u, 128u, 129u, 300u}) {
    Limiter limiter(1);
    Channels ch{Signal(k + kLatency + 64, 0.0f)};
    ch[0][k] = 1.0f;
    limiter.Run(ch, {37});
    for (ULONG i = 0; i < ch[0].size(); ++i)
      ASSERT_EQ(ch[0][i], i == k + kLatency ? 1.0f : 0.0f) << "impulse at " << k << ", frame " << i;
  }
}

TEST(EffectBlockProcessor, ResultDoesNotDependOnHowFramesAreCut) {
  const Signal input = Programme(4000);
  Channels reference{input, input};
  Limiter(2).Run(reference);
  const std::vector<std::vector<ULONG>> cuts = {{1}, {7}, {100}, {129, 5, 300}, {4000}, {0, 64}};
  for (const auto& cut : cuts) {
    Channels ch{input, input};
    Limiter(2).Run(ch, cut);
    EXPECT_EQ(ch, reference) << "first piece " << cut.front();
  }
}

TEST(EffectBlockProcessor, MaterialWithinTheCeilingPassesUnchangedAfterTheLatency) {
  Signal input(3000);
  for (ULONG i = 0; i < input.size(); ++i) input[i] = std::sin(0.01f * static_cast<float>(i));
  input[1000] = 1.0f;
  input[2000] = -1.0f;
  Channels ch{input};
  Limiter(1).Run(ch, {333});
  for (ULONG i = kLatency; i < input.size(); ++i) ASSERT_EQ(ch[0][i], input[i - kLatency]) << i;
}

TEST(EffectBlockProcessor, PeaksAboveTheCeilingLeaveAtOrBelowIt) {
  struct Case {
    float maxGain;
    float ceiling;
    float scale;
  } cases[] = {
      {1.0f, 1.0f, 1.0f}, {1.0f, 0.5f, 1.0f}, {2.0f, 1.0f, 1.0f},
      {2.0f, 1.0f, 4.0f}, {1.0f, 0.25f, 0.5f}, {1.0f, 0.0f, 1.0f},
  };
  for (const Case& c : cases) {
    Signal input = Programme(5000);
    for (float& v : input) v *= c.scale;
    Channels ch{input};
    Limiter(1, c.maxGain, c.ceiling).Run(ch, {61});
    for (float v : ch[0]) ASSERT_TRUE(std::isfinite(v));
    EXPECT_LE(PeakOf(ch[0]), c.ceiling * (1.0f + 1e-6f))
        << "max gain " << c.maxGain << ", ceiling " << c.ceiling << ", scale " << c.scale;
  }
}

// Gain applied to input frame i, read from a constant input of 0.25 (an exact scale).
float AppliedGain(const Signal& out, ULONG i) { return out[i + kLatency] / 0.25f; }

TEST(EffectBlockProcessor, PeakHoldsTheGainForTwentyBlocksThenReleasesWithAnEightyBlockConstant) {
  constexpr ULONG kLoud = 10;  // input block with the peak
  Signal input(kBlock * 160 + kLatency, 0.25f);
  for (ULONG i = kLoud * kBlock; i < (kLoud + 1) * kBlock; ++i) input[i] = 2.0f;
  Channels ch{input};
  Limiter(1).Run(ch);
  const Signal& out = ch[0];

  // The block before the peak ramps down to 1/2 within itself (the look-ahead).
  EXPECT_EQ(AppliedGain(out, (kLoud - 1) * kBlock), 1.0f);
  EXPECT_LT(AppliedGain(out, kLoud * kBlock - 1), 1.0f);
  EXPECT_EQ(out[kLoud * kBlock + kLatency], 1.0f);  // 2.0 at gain 1/2
  // The peak's block and the 18 after it keep 1/2; the release starts in the 19th.
  EXPECT_EQ(AppliedGain(out, (kLoud + 19) * kBlock - 1), 0.5f);
  const ULONG release = (kLoud + 19) * kBlock;
  EXPECT_EQ(AppliedGain(out, release), 0.5f);
  EXPECT_NEAR(AppliedGain(out, release + 1) - 0.5f, 0.5f / 10240.0f, 1e-7f);
  for (ULONG blocks : {1u, 10u, 80u, 120u}) {
    const float gap = 1.0f - AppliedGain(out, release + blocks * kBlock);
    EXPECT_NEAR(gap, 0.5f * std::pow(79.0f / 80.0f, static_cast<float>(blocks)), 1e-4f) << blocks;
  }
}

TEST(EffectBlockProcessor, MaximumGainLiftsQuietMaterialAndStillHoldsFullScale) {
  for (float quiet : {0.0f, 0.125f, 0.25f, 0.4f}) {
    Signal input(kBlock * 12, quiet);
    for (ULONG i = kBlock * 8; i < kBlock * 9; ++i) input[i] = (i % 2) ? 1.0f : -1.0f;
    Channels ch{input};
    Limiter(1, 2.0f, 1.0f).Run(ch, {50});
    const Signal& out = ch[0];
    EXPECT_EQ(out[kLatency + 3 * kBlock], 2.0f * quiet) << quiet;
    EXPECT_LE(PeakOf(out), 1.0f) << quiet;
    EXPECT_EQ(out[kLatency + 8 * kBlock], -1.0f) << quiet;  // full scale at gain 1
  }
}

TEST(EffectBlockProcessor, OneLoudChannelLowersEveryChannelForOneToEightChannels) {
  for (USHORT count = 1; count <= 8; ++count) {
    Channels ch(8, Signal(kBlock * 8 + kLatency, 0.25f));
    for (ULONG i = 4 * kBlock; i < 5 * kBlock; ++i) ch[count - 1][i] = 1.0f;
    Limiter limiter(count, 1.0f, 0.5f);
    std::vector<float*> pointers;
    for (Signal& s : ch) pointers.push_back(s.data());
    limiter->Process(pointers.data(), static_cast<ULONG>(ch[0].size()));
    for (USHORT c = 0; c < 8; ++c) {
      // Channels past the format's count are neither delayed nor scaled.
      EXPECT_EQ(AppliedGain(ch[c], 6 * kBlock), c < count ? 0.5f : 1.0f) << count << " channels, " << c;
      EXPECT_EQ(ch[c][0], c < count ? 0.0f : 0.25f) << count << " channels, " << c;
    }
  }
}

// The limiter written out plainly, one block step at a time over whole signals: the peak of
// block s (the look-ahead) and the 19 before it set each channel's target, every channel
// ramps to the smallest, and block s - 1 leaves at frames 128 (s + 1) on.
Channels PlainLimiter(const Channels& in, float maxGain, float ceiling) {
  const size_t count = in.size();
  const ULONG frames = static_cast<ULONG>(in.front().size());
  Channels out(count, Signal(frames, 0.0f));
  std::vector<Signal> peaks(count);
  std::vector<float> gain(count, maxGain);
  bool fastRise = true;
  for (ULONG s = 0; (s + 1) * kBlock <= frames; ++s) {
    float linked = 0.0f;
    for (size_t c = 0; c < count; ++c) {
      float peak = 0.0f;
      for (ULONG i = s * kBlock; i < (s + 1) * kBlock; ++i) peak = std::max(peak, std::fabs(in[c][i]));
      peaks[c].push_back(peak);
      float held = 0.0f;
      for (size_t b = peaks[c].size() > 20 ? peaks[c].size() - 20 : 0; b < peaks[c].size(); ++b)
        held = std::max(held, peaks[c][b]);
      float target = maxGain;
      if (held > 0.0f && ceiling < maxGain * held) target = ceiling / held;
      linked = c == 0 ? target : std::min(linked, target);
    }
    for (size_t c = 0; c < count; ++c) {
      float g = gain[c];
      const bool rise = linked > g;
      const float steps = rise ? (fastRise ? 128.0f : 10240.0f) : 128.0f;
      const float step = std::max((rise ? linked - g : g - linked) / steps, g * 1.1920929e-7f);
      for (ULONG i = 0; i < kBlock; ++i) {
        const ULONG at = (s + 1) * kBlock + i;
        if (at < frames) out[c][at] = s == 0 ? 0.0f : g * in[c][(s - 1) * kBlock + i];
        if (linked != g) g = rise ? std::min(linked, g + step) : std::max(linked, g - step);
      }
      gain[c] = rise ? g : linked;
    }
    fastRise = false;
  }
  return out;
}

// Loud passages at a different place in each channel, some of them beyond the 200-slot history.
Channels Programmes(size_t count, ULONG frames) {
  Channels ch;
  for (size_t c = 0; c < count; ++c) {
    Signal s(frames);
    for (ULONG i = 0; i < frames; ++i) s[i] = (0.2f + 0.05f * c) * std::sin((0.03f + 0.01f * c) * static_cast<float>(i));
    for (ULONG at = 700 + 1900 * static_cast<ULONG>(c); at + 200 < frames; at += 9000)
      for (ULONG i = at; i < at + 200; ++i) s[i] *= 5.0f + c;
    ch.push_back(s);
  }
  return ch;
}

// Every channel count, each heard subset, pieces that cut blocks anywhere: the heard channels
// get the plain limiter's bits, the others keep their input.
TEST(EffectBlockProcessor, EqualsThePlainLimiterBitForBitOnTheHeardChannels) {
  constexpr ULONG kFrames = 210 * kBlock + 77;
  for (float maxGain : {1.0f, 2.0f}) {
    for (USHORT count = 1; count <= 8; ++count) {
      const Channels input = Programmes(count, kFrames);
      Channels expected = PlainLimiter(input, maxGain, 1.0f);
      for (ULONG heard = 1; heard <= count; ++heard) {
        Channels ch = input;
        Limiter(count, maxGain, 1.0f).Run(ch, {37, 128, 301}, heard == count ? 0 : heard);
        for (ULONG c = 0; c < count; ++c) {
          ASSERT_EQ(ch[c], c < heard ? expected[c] : input[c])
              << count << " channels, " << heard << " heard, channel " << c << ", max gain " << maxGain;
        }
      }
    }
  }
}

TEST(EffectBlockProcessor, ResetClearsRingsAndHoldButKeepsTheSettings) {
  Limiter limiter(1, 1.0f, 1.0f);
  Channels loud{Signal(kBlock * 4, 4.0f)};
  limiter.Run(loud);
  limiter->Reset();
  Channels quiet{Signal(kBlock * 4, 0.25f)};
  limiter.Run(quiet);
  for (ULONG i = 0; i < kLatency; ++i) ASSERT_EQ(quiet[0][i], 0.0f) << i;
  // The hold is gone and the armed fast rise reaches the maximum gain within one block.
  for (ULONG i = kLatency; i < quiet[0].size(); ++i) ASSERT_EQ(quiet[0][i], 0.25f) << i;
}

TEST(EffectBlockProcessor, SetParameterMovesEveryGainAtOnce) {
  Limiter limiter(2, 2.0f, 1.0f);
  Channels ch{Signal(kBlock * 4, 0.25f), Signal(kBlock * 4, 0.125f)};
  limiter.Run(ch);
  EXPECT_EQ(ch[0].back(), 0.5f);
  limiter->SetParameter(1.0f);
  Channels next{Signal(kBlock * 2, 0.25f), Signal(kBlock * 2, 0.125f)};
  limiter.Run(next);
  EXPECT_EQ(next[0].back(), 0.25f);
  EXPECT_EQ(next[1].back(), 0.125f);
}

TEST(EffectBlockProcessor, SampleRateDoesNotChangeTheResult) {
  const Signal input = Programme(3000);
  Channels at48{input};
  Channels at44{input};
  Limiter(1, 1.0f, 1.0f, 48000).Run(at48);
  Limiter(1, 1.0f, 1.0f, 44100).Run(at44);
  EXPECT_EQ(at44, at48);
}

TEST(EffectBlockProcessor, UnusableFormatsAndAFailedAllocateLeaveTheAudioUntouched) {
  const Signal input = Programme(1000);
  for (USHORT channels : {0, 9, 255}) {
    Limiter limiter(1);
    const WAVEFORMATEXTENSIBLE format = coretest::IeeeFloat(channels, 48000);
    limiter->SetFormat(&format);
    Channels ch(9, input);
    std::vector<float*> pointers;
    for (Signal& s : ch) pointers.push_back(s.data());
    limiter->Process(pointers.data(), static_cast<ULONG>(input.size()));
    for (const Signal& s : ch) EXPECT_EQ(s, input) << channels << " channels";
  }
  platform::FailPoolTag(kTagDsps);
  Limiter failed(2);
  EXPECT_FALSE(failed.Allocated());
  Channels ch{input, input};
  failed.Run(ch);
  EXPECT_EQ(ch[0], input);
  failed->Reset();
  platform::ClearFaults();
}

TEST(EffectBlockProcessor, AllocateAfterAPartialFailureTakesOnlyTheMissingRings) {
  void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(EffectBlockProcessor), kTestTag);
  RtlZeroMemory(memory, sizeof(EffectBlockProcessor));
  EffectBlockProcessor* processor = EffectBlockProcessor::Construct(memory);
  platform::FailCall(platform::Fault::Pool, 5);
  EXPECT_FALSE(processor->Allocate());
  platform::ClearFaults();
  auto dspsBlocks = [] {
    size_t blocks = 0;
    for (const auto& usage : platform::OutstandingPool())
      if (usage.tag == kTagDsps) blocks += usage.count;
    return blocks;
  };
  EXPECT_EQ(dspsBlocks(), 4u);
  EXPECT_TRUE(processor->Allocate());
  EXPECT_EQ(dspsBlocks(), 16u);
  EXPECT_TRUE(processor->Allocate());
  EXPECT_EQ(dspsBlocks(), 16u);
  processor->Free();
  EXPECT_EQ(dspsBlocks(), 0u);
  ExFreePoolWithTag(memory, kTestTag);
}

}  // namespace
