// The speaker shift panner through its owner's calls: constant-power panning between the
// enclosing reference speakers, the inverse-square distance gain with its cap, the one-block
// crossfade of a change, angle wrapping (huge angles included) and the position queries.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <cmath>
#include <vector>

#include "effects/EffectsPoolTags.h"
#include "effects/SpeakerShiftPanner.h"
#include "core/CoreTestSupport.h"

namespace {

constexpr ULONG kBlock = SpeakerShiftPanner::kBlockFrames;
// Wave 7.1 channel of each internal channel (FL, FR, BL, BR, FC, SL, SR, LFE).
constexpr ULONG kWave[8] = {0, 1, 4, 5, 2, 6, 7, 3};

using Channels = std::vector<std::vector<float>>;

class Panner {
 public:
  Panner() {
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SpeakerShiftPanner), coretest::kTestTag);
    RtlZeroMemory(memory, sizeof(SpeakerShiftPanner));
    panner_ = SpeakerShiftPanner::Construct(memory);
    allocated_ = panner_->Allocate();
  }
  ~Panner() { delete panner_; }
  Panner(const Panner&) = delete;
  Panner& operator=(const Panner&) = delete;

  SpeakerShiftPanner* operator->() const { return panner_; }
  bool Allocated() const { return allocated_; }

  // One block with value on the wave channel of an internal channel, at sample at (or all
  // samples when at is negative); returns the 8 wave outputs.
  Channels Block(ULONG internal, float value, int at = -1, ULONG frames = kBlock) {
    Channels ch(8, std::vector<float>(frames, 0.0f));
    for (ULONG i = 0; i < frames; ++i)
      if (at < 0 || static_cast<int>(i) == at) ch[kWave[internal]][i] = value;
    std::vector<float*> p;
    for (auto& c : ch) p.push_back(c.data());
    panner_->Process(p.data(), p.data(), frames);
    return ch;
  }

 private:
  SpeakerShiftPanner* panner_ = nullptr;
  bool allocated_ = false;
};

// Output share of each internal output for an impulse on one channel in a steady block.
std::vector<float> Shares(Panner& panner, ULONG channel) {
  const Channels out = panner.Block(channel, 1.0f, 5);
  std::vector<float> shares(8);
  for (ULONG j = 0; j < 8; ++j) shares[j] = out[kWave[j]][5];
  return shares;
}

void Move(Panner& panner, ULONG channel, float distance, float angle) {
  ASSERT_TRUE(panner->SetChannelPosition(channel, distance, angle));
  panner.Block(0, 0.0f);  // the crossfade block
}

TEST(SpeakerShiftPanner, ChannelsAtTheirReferenceAnglesStayOnTheirOwnOutputs) {
  Panner panner;
  ASSERT_TRUE(panner.Allocated());
  const float angles[7] = {-30, 30, -150, 150, 0, -100, 100};
  for (ULONG c = 0; c < 7; ++c) ASSERT_TRUE(panner->SetChannelPosition(c, 30.0f, angles[c]));
  panner.Block(0, 0.0f);
  for (ULONG c = 0; c < 7; ++c) {
    const std::vector<float> shares = Shares(panner, c);
    for (ULONG j = 0; j < 7; ++j) EXPECT_NEAR(shares[j], j == c ? 1.0f : 0.0f, 1e-6f) << c << " on " << j;
  }
}

TEST(SpeakerShiftPanner, PansWithConstantPowerBetweenTheEnclosingSpeakers) {
  struct Case {
    float angle;
    ULONG lower, upper;  // internal outputs
  } const named[] = {{0, 4, 4}, {-15, 0, 4}, {170, 3, 2}, {-125, 2, 5}};
  for (const Case& c : named) {
    Panner panner;
    Move(panner, 0, 30.0f, c.angle);
    const std::vector<float> shares = Shares(panner, 0);
    if (c.lower == c.upper) {
      EXPECT_NEAR(shares[c.lower], 1.0f, 1e-6f) << c.angle;
    } else {
      const float lowerGap = c.angle == -15 ? 15.0f : (c.angle == 170 ? 20.0f : 25.0f);
      const float span = c.angle == -15 ? 30.0f : (c.angle == 170 ? 60.0f : 50.0f);
      EXPECT_NEAR(shares[c.lower], std::sqrt(1 - lowerGap / span), 1e-4f) << c.angle;
      EXPECT_NEAR(shares[c.upper], std::sqrt(lowerGap / span), 1e-4f) << c.angle;
    }
  }
  for (float angle = -180.0f; angle <= 180.0f; angle += 7.0f) {
    Panner panner;
    Move(panner, 0, 30.0f, angle);
    float power = 0.0f;
    for (float s : Shares(panner, 0)) power += s * s;
    EXPECT_NEAR(power, 1.0f, 2e-4f) << angle;
  }
}

TEST(SpeakerShiftPanner, DistanceGainIsInverseSquareUpToItsCap) {
  struct Case {
    float distance, gain;
  } const cases[] = {{30, 1.0f}, {15, 2.37f}, {60, 0.25f}, {0, 2.37f}, {20, 2.25f}};
  for (const Case& c : cases) {
    Panner panner;
    Move(panner, 1, c.distance, 30.0f);
    Move(panner, 7, c.distance, 0.0f);
    EXPECT_NEAR(Shares(panner, 1)[1], c.gain, 1e-5f) << c.distance;
    EXPECT_NEAR(panner.Block(7, 1.0f)[3][kBlock - 1], c.gain, 1e-5f) << c.distance;
  }
}

TEST(SpeakerShiftPanner, TheBlockAfterAChangeCrossfadesFromTheOldRouting) {
  Panner panner;
  ASSERT_TRUE(panner->SetChannelPosition(0, 30.0f, 0.0f));  // front left to the centre
  const Channels out = panner.Block(0, 1.0f);
  EXPECT_NEAR(out[0][0], 1.0f, 1e-6f);  // old routing only
  EXPECT_NEAR(out[2][0], 0.0f, 1e-6f);
  EXPECT_NEAR(out[2][kBlock - 1], (kBlock - 1.0f) / kBlock, 1e-6f);
  EXPECT_NEAR(out[0][kBlock - 1], 1.0f / kBlock, 1e-6f);
  const Channels steady = panner.Block(0, 1.0f);
  EXPECT_NEAR(steady[2][kBlock - 1], 1.0f, 1e-6f);
  EXPECT_NEAR(steady[0][kBlock - 1], 0.0f, 1e-6f);
}

TEST(SpeakerShiftPanner, EveryCallRestartsTheLfeFadeFromThePendingGain) {
  Panner panner;
  ASSERT_TRUE(panner->SetChannelPosition(7, 15.0f, 0.0f));
  ASSERT_TRUE(panner->SetChannelPosition(0, 30.0f, -30.0f));
  const Channels out = panner.Block(7, 1.0f);
  EXPECT_NEAR(out[3][0], 2.37f, 1e-5f);  // no fade from 1.0
  EXPECT_NEAR(out[3][kBlock - 1], 2.37f, 1e-5f);
}

TEST(SpeakerShiftPanner, AnglesWrapIntoHalfATurnEitherWay) {
  struct Case {
    float angle, stored;
  } const cases[] = {{200, -160}, {-190, 170}, {539, 179}, {-539, -179}, {180, 180}, {-180, -180},
                     // Huge angles wrap by their exact remainder: 2^31 - 128 is 5965232 turns.
                     {2147483520.0f, 0.0f}, {2147483648.0f, 128.0f}, {-2147483648.0f, -128.0f}, {2147483904.0f, 24.0f}, {-1e38f, -128.0f}};
  Panner panner;
  for (const Case& c : cases) {
    ASSERT_TRUE(panner->SetChannelPosition(2, 45.0f, c.angle));
    float distance = 0, angle = 0;
    ASSERT_TRUE(panner->GetChannelPosition(2, &distance, &angle));
    EXPECT_EQ(distance, 45.0f);
    EXPECT_FLOAT_EQ(angle, c.stored) << c.angle;
  }
}

TEST(SpeakerShiftPanner, PositionQueriesAnswerOnlyForTheEightChannels) {
  Panner panner;
  EXPECT_FALSE(panner->SetChannelPosition(8, 30.0f, 0.0f));
  float distance = -1, angle = -1;
  EXPECT_TRUE(panner->GetChannelPosition(7, &distance, &angle));
  EXPECT_EQ(distance, -1);
  EXPECT_EQ(angle, -1);
  EXPECT_FALSE(panner->GetChannelPosition(8, &distance, &angle));
  EXPECT_FALSE(panner->GetChannelPosition(0xFFFFFFFF, &distance, &angle));
  EXPECT_EQ(distance, -1);
  // A refused channel leaves the next block steady: no crossfade was armed.
  const Channels out = panner.Block(0, 1.0f);
  EXPECT_NEAR(out[0][kBlock - 1], 1.0f, 1e-6f);
}

TEST(SpeakerShiftPanner, AnyChunkingGivesTheSameOutputAsWholeBlocks) {
  auto run = [](const std::vector<ULONG>& pieces) {
    Panner panner;
    panner->SetChannelPosition(0, 20.0f, -70.0f);
    panner->SetChannelPosition(6, 40.0f, 120.0f);
    constexpr ULONG kFrames = 1000;
    Channels ch(8, std::vector<float>(kFrames));
    for (ULONG c = 0; c < 8; ++c)
      for (ULONG i = 0; i < kFrames; ++i) ch[c][i] = std::sin(0.013f * (c + 1) * i);
    for (ULONG done = 0, k = 0; done < kFrames; ++k) {
      const ULONG n = std::min(pieces[k % pieces.size()], kFrames - done);
      std::vector<float*> p;
      for (auto& c : ch) p.push_back(c.data() + done);
      panner->Process(p.data(), p.data(), n);
      done += n;
    }
    return ch;
  };
  // Blocks start at every Process call, so only cuts on block multiples keep the crossfade.
  EXPECT_EQ(run({128}), run({256, 384, 128}));
}

TEST(SpeakerShiftPanner, AllocationFailureFreesEveryBuffer) {
  platform::FailCall(platform::Fault::Pool, 9);
  {
    Panner panner;
    EXPECT_FALSE(panner.Allocated());
    for (const platform::PoolUsage& u : platform::OutstandingPool()) EXPECT_NE(u.tag, kTagIpp);
    const Channels out = panner.Block(0, 1.0f);  // without buffers Process leaves the audio alone
    EXPECT_EQ(out[0][0], 1.0f);
  }
  platform::ClearFaults();
}

}  // namespace
