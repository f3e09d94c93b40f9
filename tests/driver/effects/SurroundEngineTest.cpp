// The surround host and engine: rates and block lengths, impulse responses against the room
// tables, the whole render against direct convolution, chunking that changes nothing, the
// room-size crossfeed, the resampler's filters, output that is the same at every start, and
// set-up failures under pool exhaustion.
#include <fftw3.h>
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "effects/EffectsPoolTags.h"
#include "effects/SurroundHost.h"
#include "core/CoreTestSupport.h"

namespace {

using Channels = std::vector<std::vector<float>>;
// The engine's block length; the render reaches the output one such block after its input, plus
// the size stage's delay.
constexpr ULONG kBlock = SurroundEngine::kBlockFrames;
// Delay added by the size stage when the size is off: a frame played at n comes out at n + kBlock
// + 255.
constexpr ULONG kSizeDelay = 255;

// A host in the owner's zero-filled pool, set to the rate with 8 inputs.
class Host {
 public:
  // SetFormat's result is kept because the tests check it: 1 when the host is set up, 0 when it is
  // not, as the rate table and the pool-failure test show.
  explicit Host(ULONG rate = 44100, ULONG channels = 8) {
    memory_ = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SurroundHost), coretest::kTestTag);
    RtlZeroMemory(memory_, sizeof(SurroundHost));
    host_ = SurroundHost::Construct(memory_);
    setUp_ = host_->SetFormat(rate, 8, channels);
  }
  // Destruct runs before the pool is freed, because the host object lives inside memory_.
  ~Host() {
    host_->Destruct();
    ExFreePoolWithTag(memory_, coretest::kTestTag);
  }
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  SurroundHost* operator->() const { return host_; }
  ULONG SetUp() const { return setUp_; }

  // In place, in calls of the given sizes (repeated).
  void Run(Channels& ch, const std::vector<ULONG>& pieces, ULONG inputs = 8) {
    // All channels are taken to be as long as channel 0; each call passes pointers advanced by the
    // frames already done.
    const ULONG frames = static_cast<ULONG>(ch[0].size());
    for (ULONG done = 0, k = 0; done < frames; ++k) {
      // Pieces repeat in a cycle and the last one is clipped to what remains. For example, {480}
      // over 5000 frames gives ten calls of 480 and then one of 200.
      const ULONG n = std::min(pieces[k % pieces.size()], frames - done);
      std::vector<float*> p;
      for (auto& c : ch) p.push_back(c.data() + done);
      // The same pointer array is passed as input and output, and only its first two entries are
      // outputs. Channels 0 and 1 are overwritten in place, and channels 2 to 7 keep their input,
      // which the render test checks.
      host_->Process(p.data(), 2, p.data(), inputs, n);
      done += n;
    }
  }

 private:
  void* memory_ = nullptr;
  SurroundHost* host_ = nullptr;
  ULONG setUp_ = 0;
};

Channels Silence(ULONG frames) { return Channels(8, std::vector<float>(frames, 0.0f)); }

// A linear congruential generator, so a seed always gives the same noise, one value after another
// across all 8 channels in turn.
Channels Noise(ULONG frames, unsigned seed) {
  Channels ch = Silence(frames);
  unsigned x = seed;
  for (auto& c : ch)
    for (float& v : c) {
      x = x * 1664525u + 1013904223u;
      // The top 24 bits of x lie in [0, 2^24). Divided by 2^23 they lie in [0, 2), minus 1 in [-1,
      // 1), and times 0.25 in [-0.25, 0.25).
      v = (static_cast<float>(x >> 8) / 8388608.0f - 1.0f) * 0.25f;
    }
  return ch;
}

// Filter index 2 * source + ear, as DirectRender uses it. The defaults mode 1 and preset 29 are
// what a fresh engine reports in the table test.
std::vector<float> EarlyFilter(ULONG filter, ULONG mode = 1, ULONG preset = 29) {
  std::vector<float> taps(kSurroundEarlyTaps);
  SurroundEarlyTaps(*FindSurroundTables(mode, preset), filter, 0, kSurroundEarlyTaps, taps.data());
  return taps;
}

// The late table sets its own length, late.taps, unlike the fixed early length.
std::vector<float> LateFilter(ULONG ear, ULONG mode = 1, ULONG preset = 29) {
  const SurroundLateTable& late = *FindSurroundTables(mode, preset)->late;
  std::vector<float> taps(late.taps);
  SurroundLateTaps(late, ear, 0, late.taps, taps.data());
  return taps;
}

TEST(SurroundHost, RatioAndBlockLengthFollowTheStreamRate) {
  // Going down, HostBlockFrames is 512 times the ratio; going up, it is 512 divided by it. Rates
  // whose ratio would be 4, and rate 0, fail to set up.
  struct Case {
    ULONG rate;
    ULONG setUp, ratio, block;
    SurroundHost::Direction direction;
  } const cases[] = {
      {44100, 1, 1, 512, SurroundHost::Direction::None}, {48000, 1, 1, 512, SurroundHost::Direction::Down},
      {96000, 1, 2, 1024, SurroundHost::Direction::Down}, {88200, 1, 2, 1024, SurroundHost::Direction::Down},
      {32000, 1, 1, 512, SurroundHost::Direction::Up},   {22050, 1, 2, 256, SurroundHost::Direction::Up},
      {192000, 0, 4, 0, SurroundHost::Direction::Down},  {11025, 0, 4, 0, SurroundHost::Direction::Up},
      {0, 0, 0, 0, SurroundHost::Direction::None},
  };
  for (const Case& c : cases) {
    Host host(c.rate);
    EXPECT_EQ(host.SetUp(), c.setUp) << c.rate;
    EXPECT_EQ(host->IsSetUp(), c.setUp == 1) << c.rate;
    // Ratio, block and direction are only checked for hosts that set up.
    if (c.setUp == 0) continue;
    EXPECT_EQ(host->Ratio(), c.ratio) << c.rate;
    EXPECT_EQ(host->HostBlockFrames(), c.block) << c.rate;
    EXPECT_EQ(host->RateDirection(), c.direction) << c.rate;
  }
}

TEST(SurroundHost, CentreImpulseLeavesAsTheCentreEarlyResponsesThenTheLatePart) {
  for (ULONG late : {0u, 1u}) {
    Host host;
    host->Engine().SetLateEnabled(late);
    constexpr ULONG kAt = 100;
    // Long enough for the impulse position, the latency, the 1024 early taps, the late part and a
    // margin.
    const ULONG frames = kAt + kBlock + kSizeDelay + 1024 + 3072 + 600;
    Channels ch = Silence(frames);
    // Channel 2 enters the render unmixed as source 2, so only that source's filters, 4 and 5,
    // shape the output.
    ch[2][kAt] = 1.0f;
    host.Run(ch, {kBlock});
    const std::vector<float> early[2] = {EarlyFilter(4), EarlyFilter(5)};
    const std::vector<float> tail[2] = {LateFilter(0), LateFilter(1)};
    // The early response starts at 100 + kBlock + 255; the late part follows 1024 frames later.
    const ULONG start = kAt + kBlock + kSizeDelay;
    for (ULONG ear = 0; ear < 2; ++ear) {
      for (ULONG i = 0; i < frames; ++i) {
        float expected = 0.0f;
        // Everything is doubled by the render's gain of 2.0. With the late part off, every frame
        // after the early taps must be zero.
        if (i >= start && i - start < 1024) expected = 2.0f * early[ear][i - start];
        if (late && i >= start + 1024 && i - start - 1024 < tail[ear].size())
          expected = 2.0f * tail[ear][i - start - 1024];
        ASSERT_NEAR(ch[ear][i], expected, 2e-5f) << "late " << late << " ear " << ear << " frame " << i;
      }
    }
  }
}

// The render as its definition: premixed sources, the LFE in both fronts, each source through
// its two early filters, all sources through the late pair from tap 1024, times 2.0, late by
// one block and the size-off delay.
Channels DirectRender(const Channels& in, ULONG mode, ULONG preset, bool late) {
  const ULONG frames = static_cast<ULONG>(in[0].size());
  // Doubles keep the reference's own rounding far below the 2e-4 tolerance the render is held to.
  std::vector<std::vector<double>> src(5, std::vector<double>(frames));
  for (ULONG i = 0; i < frames; ++i) {
    src[0][i] = in[0][i] + in[3][i];
    src[1][i] = in[1][i] + in[3][i];
    src[2][i] = in[2][i];
    // The surround pair is spread with weight 0.95 on its own side and 0.312 on the other, and
    // channels 6 and 7 are added unweighted.
    src[3][i] = 0.95 * in[4][i] + 0.312 * in[5][i] + in[6][i];
    src[4][i] = 0.312 * in[4][i] + 0.95 * in[5][i] + in[7][i];
  }
  Channels out(2, std::vector<float>(frames, 0.0f));
  const ULONG shift = kBlock + kSizeDelay;
  for (ULONG ear = 0; ear < 2; ++ear) {
    std::vector<double> y(frames, 0.0);
    for (ULONG s = 0; s < 5; ++s) {
      const std::vector<float> h = EarlyFilter(2 * s + ear, mode, preset);
      // Direct convolution; k <= n treats input before frame 0 as silence.
      for (ULONG n = 0; n < frames; ++n)
        for (ULONG k = 0; k < h.size() && k <= n; ++k) y[n] += h[k] * src[s][n - k];
    }
    if (late) {
      std::vector<double> all(frames, 0.0);
      for (ULONG s = 0; s < 5; ++s)
        for (ULONG n = 0; n < frames; ++n) all[n] += src[s][n];
      const std::vector<float> h = LateFilter(ear, mode, preset);
      // Late tap k acts at lag 1024 + k, so the late part continues right after the 1024 early
      // taps.
      for (ULONG n = 1024; n < frames; ++n)
        for (ULONG k = 0; k < h.size() && k + 1024 <= n; ++k) y[n] += h[k] * all[n - 1024 - k];
    }
    // Frames before the shift stay zero.
    for (ULONG n = shift; n < frames; ++n) out[ear][n] = static_cast<float>(2.0 * y[n - shift]);
  }
  return out;
}

TEST(SurroundHost, RenderEqualsDirectConvolutionOfThePremixedSources) {
  // Long enough that frames past the latency and the 1024 early taps carry late-part output, so
  // both filter sets are compared.
  constexpr ULONG kFrames = 2600;
  const Channels input = Noise(kFrames, 3);
  Host host;
  host->Engine().SetModePreset(0, 31);  // code 3, preset 31
  host->Engine().SetLateEnabled(1);
  Channels ch = input;
  host.Run(ch, {kBlock});
  // The reference is asked for code 3, the table the engine picks for mode 0 in the table test.
  const Channels expected = DirectRender(input, 3, 31, true);
  for (ULONG ear = 0; ear < 2; ++ear)
    for (ULONG n = 0; n < kFrames; ++n) ASSERT_NEAR(ch[ear][n], expected[ear][n], 2e-4f) << "ear " << ear << " at " << n;
  // Exact equality: the host must not touch any channel past the two outputs.
  for (ULONG c = 2; c < 8; ++c) EXPECT_EQ(ch[c], input[c]) << "channel " << c << " keeps its input";
}

TEST(SurroundHost, AnyChunkingOfTheInputGivesIdenticalOutput) {
  for (ULONG rate : {44100u, 48000u, 96000u, 22050u}) {
    const Channels input = Noise(5000, 9);
    auto run = [&](const std::vector<ULONG>& pieces) {
      Host host(rate);
      host->Engine().SetLateEnabled(1);
      host->Engine().SetSize(20);
      Channels ch = input;
      host.Run(ch, pieces);
      return ch;
    };
    // The reference is one call. The other runs use single frames and sizes unrelated to the
    // block, at rates with and without resampling, and are compared exactly, so buffering may not
    // change the arithmetic.
    const Channels whole = run({5000});
    EXPECT_EQ(run({1, 100, 7, 1000}), whole) << rate;
    EXPECT_EQ(run({480}), whole) << rate;
  }
}

// A start in a fresh process knows no FFT plans; forgetting them between starts stands for that.
// Each start must give the same output bit for bit, however loaded the machine was meanwhile.
TEST(SurroundHost, EveryStartGivesIdenticalOutput) {
  const Channels input = Noise(3000, 11);
  auto start = [&] {
    // fftwf_forget_wisdom drops every plan FFTW has gathered in this process, so each Host plans
    // from nothing.
    fftwf_forget_wisdom();
    Host host(48000);
    host->Engine().SetLateEnabled(1);
    host->Engine().SetSize(20);
    Channels ch = input;
    host.Run(ch, {480});
    return ch;
  };
  const Channels first = start();
  for (int again = 0; again < 3; ++again) EXPECT_EQ(start(), first) << "start " << again + 2;
}

TEST(SurroundHost, SizeStageCrossfeedsWithTheSameAndCrossSideFilters) {
  constexpr ULONG kFrames = 3000;
  const Channels input = Noise(kFrames, 5);
  Channels off = input;
  // With the size off, the output is the plain render delayed by 255.
  Host plain;
  plain.Run(off, {kBlock});
  Channels sized = input;
  Host room;
  room->Engine().SetSize(20);
  room.Run(sized, {kBlock});
  float same[kSurroundSizeTaps], cross[kSurroundSizeTaps];
  ASSERT_TRUE(SurroundSizeTaps(20, same, cross));
  // The size-off output is the convolution delayed by 255; size 20 filters it instead.
  for (ULONG n = kBlock; n + kSizeDelay < kFrames; ++n) {
    double left = 0, right = 0;
    for (ULONG k = 0; k < kSurroundSizeTaps && k <= n - kBlock; ++k) {
      // Each ear takes its own side through the same-side filter and the other side through the
      // cross filter.
      left += same[k] * off[0][n + kSizeDelay - k] + cross[k] * off[1][n + kSizeDelay - k];
      right += cross[k] * off[0][n + kSizeDelay - k] + same[k] * off[1][n + kSizeDelay - k];
    }
    ASSERT_NEAR(sized[0][n], left, 2e-4) << n;
    ASSERT_NEAR(sized[1][n], right, 2e-4) << n;
  }
  // Size 7 yields no taps, so the call reports failure.
  EXPECT_FALSE(SurroundSizeTaps(7, same, cross));
}

TEST(SurroundEngine, ModeAndPresetPickTheirTables) {
  struct Case {
    ULONG mode;
    LONG preset;
    ULONG code, storedPreset, latePartitions;
  } const cases[] = {
      {0, 31, 3, 31, 12}, {0, 24, 3, 24, 14}, {0, 40, 3, 40, 14}, {1, 25, 2, 25, 10}, {1, 29, 2, 29, 6},
      {2, 40, 1, 40, 6},  {7, 99, 2, 24, 6},  {1, -1, 2, 24, 6},  {2, 31, 1, 31, 12},
  };
  Host host;
  EXPECT_EQ(host->Engine().ModeCode(), 1u);
  EXPECT_EQ(host->Engine().Preset(), 29u);
  for (const Case& c : cases) {
    host->Engine().SetModePreset(c.mode, c.preset);
    EXPECT_EQ(host->Engine().ModeCode(), c.code) << c.mode << "/" << c.preset;
    EXPECT_EQ(host->Engine().Preset(), c.storedPreset) << c.mode << "/" << c.preset;
    EXPECT_EQ(host->Engine().LatePartitions(), c.latePartitions) << c.mode << "/" << c.preset;
  }
  // Every code has tables for each of these nine presets.
  for (ULONG code : {1u, 2u, 3u})
    for (ULONG preset : {24u, 25u, 29u, 30u, 31u, 34u, 35u, 39u, 40u}) EXPECT_NE(FindSurroundTables(code, preset), nullptr);
}

TEST(SurroundResampler, CoefficientSetsAndZeroPhaseLowPass) {
  const float ratio1[8] = {1.0f / 6, 0.5f, 0.5f, 1.0f / 6, 1.0f, 0.0f, 1.0f / 3, 0.0f};
  const float ratio2[8] = {0.0638559f, 0.1915678f, 0.1915678f, 0.0638559f, 1.0f, -0.9657797f, 0.5826442f, -0.1060171f};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(SurroundResampler::Coefficients(1)[i], ratio1[i]);
    EXPECT_EQ(SurroundResampler::Coefficients(2)[i], ratio2[i]);
  }
  // No coefficient set exists for ratio 4, and rates needing ratio 4 fail to set up in the rate
  // test.
  EXPECT_EQ(SurroundResampler::Coefficients(4), nullptr);
  for (const float* taps : {ratio1, ratio2}) {
    ZeroPhaseIir filter;
    ASSERT_TRUE(filter.Init(taps));
    // The work buffer holds twice the 64-frame delay plus the block.
    std::vector<float> x(2048, 0.0f), y(2048), work(2 * (64 + 2048));
    // An impulse at 1000 shows the response centred at 1064. Its sum is the gain at DC, and its
    // mirror symmetry about the centre shows zero phase.
    x[1000] = 1.0f;
    filter.Filter(x.data(), y.data(), 2048, work.data());
    filter.Release();
    double sum = 0;
    for (float v : y) sum += v;
    EXPECT_NEAR(sum, 1.0, 1e-4);  // unit gain at DC
    for (int k = 1; k < 60; ++k) EXPECT_NEAR(y[1064 + k], y[1064 - k], 1e-5f) << k;  // symmetric, 64 late
  }
}

TEST(SurroundResampler, ConstantSignalsKeepTheirLevelBothWays) {
  SurroundResampler r;
  ASSERT_TRUE(r.Init(2));
  std::vector<float> in(1024, 0.5f), out(1024);
  // Three blocks let the filter state settle before the level is checked. Each block decimates
  // 1024 frames to 512 or interpolates 512 back to 1024.
  for (int block = 0; block < 3; ++block) r.Decimate(in.data(), 1024, out.data());
  for (ULONG i = 0; i < 512; ++i) EXPECT_NEAR(out[i], 0.5f, 1e-4f) << i;
  for (int block = 0; block < 3; ++block) r.Interpolate(in.data(), 512, out.data());
  for (ULONG i = 100; i < 1024; ++i) EXPECT_NEAR(out[i], 0.5f, 1e-3f) << i;
  r.Release();
  // Only ratios with a coefficient set initialise, so ratio 3 is refused.
  EXPECT_FALSE(r.Init(3));
}

// The host resamples all its channels in one call; every channel gets the bits that its own
// Decimate or Interpolate gives it, block after block, for each channel count and ratio.
TEST(SurroundResampler, ChannelsAtOnceEqualOneAtATimeBitForBit) {
  constexpr ULONG kBlocks = 3;
  for (ULONG ratio : {1u, 2u})
    for (ULONG channels = 1; channels <= kSurroundResamplerChannels; ++channels)
      for (bool down : {true, false}) {
        // The output is always one engine block; the input is that block times the ratio going
        // down, divided by it going up.
        const ULONG inLength = down ? kBlock * ratio : kBlock / ratio;
        const ULONG outLength = kBlock;
        std::vector<SurroundResampler> together(channels), alone(channels);
        for (ULONG c = 0; c < channels; ++c) {
          ASSERT_TRUE(together[c].Init(ratio));
          ASSERT_TRUE(alone[c].Init(ratio));
        }
        Channels in(channels, std::vector<float>(inLength)), got(channels, std::vector<float>(outLength)), want = got;
        std::vector<const float*> from(channels);
        std::vector<float*> to(channels);
        // Several blocks, so filter state carried between calls is compared too.
        for (ULONG block = 0; block < kBlocks; ++block) {
          for (ULONG c = 0; c < channels; ++c) {
            for (ULONG i = 0; i < inLength; ++i)
              in[c][i] = std::sin(0.01f * static_cast<float>((block * inLength + i) * (c + 1))) + 1e-3f * c;
            from[c] = in[c].data();
            to[c] = got[c].data();
            if (down) {
              alone[c].Decimate(in[c].data(), inLength, want[c].data());
            } else {
              alone[c].Interpolate(in[c].data(), inLength, want[c].data());
            }
          }
          if (down) {
            SurroundResampler::DecimateChannels(together.data(), from.data(), inLength, to.data(), channels);
          } else {
            SurroundResampler::InterpolateChannels(together.data(), from.data(), inLength, to.data(), channels);
          }
          for (ULONG c = 0; c < channels; ++c)
            ASSERT_EQ(std::memcmp(got[c].data(), want[c].data(), sizeof(float) * outLength), 0)
                << "ratio " << ratio << ", " << channels << " channels, " << (down ? "down" : "up") << ", block "
                << block << ", channel " << c;
        }
        for (ULONG c = 0; c < channels; ++c) {
          together[c].Release();
          alone[c].Release();
        }
      }
}

TEST(SurroundHost, SetFormatFailsCleanlyWithoutPoolAndKeepsNothing) {
  for (ULONG tag : {kTagVshp, kTagIpp}) {
    Host host(48000);
    // Allocations with this tag fail until ClearFaults. Calling SetFormat again on a host that was
    // set up then leaves it not set up.
    platform::FailPoolTag(tag);
    EXPECT_EQ(host->SetFormat(48000, 8, 8), 0u) << platform::TagText(tag);
    platform::ClearFaults();
    EXPECT_FALSE(host->IsSetUp());
    Channels ch = Noise(600, 1);
    const Channels before = ch;
    // A host that is not set up writes nothing, not even to its two output channels.
    host.Run(ch, {600});
    EXPECT_EQ(ch, before);  // nothing processed, nothing written
    // With the pool back, the same host sets up again.
    EXPECT_EQ(host->SetFormat(48000, 8, 8), 1u);
  }
  platform::FailPoolTag(kTagIpp);
  Host starved;  // the engine's own buffers cannot be had
  platform::ClearFaults();
  EXPECT_EQ(starved.SetUp(), 0u);
  // Even with the faults cleared, this host cannot set up again, unlike the hosts in the loop.
  EXPECT_EQ(starved->SetFormat(44100, 8, 2), 0u);
}

}  // namespace
