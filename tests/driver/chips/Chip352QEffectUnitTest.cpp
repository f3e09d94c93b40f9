// The 352Q effect unit against a device whose "Settings" the registry keeps: the 4 ms crossfade
// when its switch changes, its values persisted and read back, the range checks at the edge of
// 32 bits, the plain down-mix and the speaker moves seen through impulses, the blocks it leaves
// alone and the memory it cannot do without.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "effects/ChannelMixer.h"
#include "effects/EffectsPoolTags.h"
#include "interfaces/SettingsAccess.h"
#include "chips/352q/USB352QEffectUnit.h"
#include "chips/ChipFadeExpectations.h"
#include "core/AdapterDeviceFixture.h"
#include "core/CoreTestSupport.h"
#include <testing/platform.h>

namespace {

using coretest::Held;
using coretest::Make;
using Unit = CUSB352QEffectUnit;

constexpr ULONG kUnitId = 7;
constexpr ULONG kFrames = 512;
constexpr ULONG kChannels = 8;
constexpr ULONG kLatency = EffectBlockProcessor::kLatencyFrames;
constexpr ULONG kValues = Unit::kValues;

WAVEFORMATEXTENSIBLE Format(USHORT channels) { return coretest::Pcm(channels, 48000, 16); }

// Planar float audio: a tone per channel, or silence with an impulse.
class Block {
 public:
  explicit Block(ULONG channels, ULONG frames = kFrames) : data_(channels, std::vector<float>(frames)) {
    for (auto& channel : data_) pointers_.push_back(channel.data());
  }
  static Block Tones(ULONG channels, ULONG index) {
    Block block(channels);
    for (ULONG c = 0; c < channels; ++c)
      for (ULONG i = 0; i < kFrames; ++i)
        block.data_[c][i] = 0.3f * std::sin(0.01f * float((c + 1) * (index * kFrames + i)));
    return block;
  }
  static Block Impulse(ULONG channel, ULONG frame, float value = 0.25f) {
    Block block(kChannels);
    block.data_[channel][frame] = value;
    return block;
  }
  float** Channels() { return pointers_.data(); }
  const std::vector<float>& operator[](ULONG c) const { return data_[c]; }
  bool operator==(const Block& other) const { return data_ == other.data_; }

 private:
  std::vector<std::vector<float>> data_;
  std::vector<float*> pointers_;
};

class Chip352QEffect : public ::testing::Test {
 protected:
  // Units of other ids keep their values apart in "Settings".
  Held<Unit> NewUnit(NTSTATUS expected = STATUS_SUCCESS, ULONG id = kUnitId) {
    Held<Unit> unit = Make<Unit>(nullptr, id);
    EXPECT_EQ(unit->Init(adapter_.Fdo()), expected);
    return unit;
  }
  Held<Unit> StartedUnit(std::initializer_list<std::pair<ULONG, LONG>> values = {}, ULONG id = kUnitId) {
    Held<Unit> unit = NewUnit(STATUS_SUCCESS, id);
    for (const auto& [index, value] : values) EXPECT_EQ(unit->SetValues(index, 1, &value), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = Format(kChannels);
    EXPECT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
    return unit;
  }
  static void Run(Unit* unit, Block& block, USHORT channels = kChannels) {
    const WAVEFORMATEXTENSIBLE format = Format(channels);
    platform::ScopedIrql dispatch;
    ASSERT_EQ(unit->Process(&format, block.Channels(), ULONG(block[0].size())), STATUS_SUCCESS);
  }
  // Silence until any switch fade and position change are over, then the block, then the
  // silent blocks that carry its tail out of the limiter and the virtualizer.
  static std::vector<Block> Respond(Unit* unit, Block block) {
    for (int i = 0; i < 2; ++i) {
      Block silence(kChannels);
      Run(unit, silence);
    }
    std::vector<Block> out;
    out.push_back(std::move(block));
    out.emplace_back(kChannels);
    out.emplace_back(kChannels);
    for (Block& b : out) Run(unit, b);
    return out;
  }
  std::optional<LONG> Stored(ULONG index) {
    std::u16string name = u"Unit07_";
    for (char digit : std::to_string(index)) name += char16_t(digit);
    LONG value = 0;
    if (!NT_SUCCESS(AccessSettingsValue(adapter_.Fdo(), kSettingsRead, &value, sizeof(value), name.c_str())))
      return std::nullopt;
    return value;
  }
  static std::vector<LONG> Values(Unit* unit) {
    std::vector<LONG> values(kValues, -1);
    EXPECT_EQ(unit->GetValues(0, kValues, values.data()), STATUS_SUCCESS);
    return values;
  }

  coretest::AdapterDevice adapter_;
};

const std::vector<LONG> kDefaults = {0, 30, -30, 30, 30, 30, -150, 30, 150, 30, 0, 30, -100, 30, 100, 30, 15};

// Three units fed the same blocks: one switched, one on and one off throughout. Their wet and
// dry sets do not depend on the switch, so the steady ones show what the switched one mixes.
class Chip352QCrossfade : public Chip352QEffect {
 protected:
  void SetUp() override {
    switched_ = StartedUnit({}, 1);
    wet_ = StartedUnit({{0, 1}}, 2);
    dry_ = StartedUnit({}, 3);
    RunBlock();
    RunBlock();  // the fade of the first setting is over
  }
  void RunBlock() {
    out_.clear();
    for (auto* unit : {&switched_, &wet_, &dry_}) {
      out_.push_back(Block::Tones(kChannels, blocks_));
      Run(unit->get(), out_.back());
    }
    ++blocks_;
  }
  void Switch(LONG on) { ASSERT_EQ(switched_->SetValues(0, 1, &on), STATUS_SUCCESS); }
  const Block& Switched() const { return out_[0]; }
  const Block& Wet() const { return out_[1]; }
  const Block& Dry() const { return out_[2]; }

  Held<Unit> switched_, wet_, dry_;
  std::vector<Block> out_;
  ULONG blocks_ = 0;
};

TEST_F(Chip352QCrossfade, SwitchingOnFadesTheDownMixOutAndTheVirtualSpeakersInOverFourMilliseconds) {
  ASSERT_NE(Wet()[0], Dry()[0]) << "the two paths differ";
  Switch(1);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames);
  for (ULONG c = 2; c < kChannels; ++c) EXPECT_EQ(Switched()[c], Wet()[c]) << "channel " << c;
  RunBlock();
  EXPECT_TRUE(Switched() == Wet()) << "the next block is all virtual speakers";
}

TEST_F(Chip352QCrossfade, SwitchingOffFadesTheVirtualSpeakersOutAndTheDownMixInOverFourMilliseconds) {
  Switch(1);
  RunBlock();
  RunBlock();
  Switch(0);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Wet(), Dry(), kFrames);
  // Eight channels stay on the wet set for the block of the fade.
  for (ULONG c = 2; c < kChannels; ++c) EXPECT_EQ(Switched()[c], Wet()[c]) << "channel " << c;
  RunBlock();
  EXPECT_TRUE(Switched() == Dry()) << "the next block is all down-mix";
}

// A block shorter than the fade plays its start and the next block goes on from there; setting
// the switch it already has fades nothing.
TEST_F(Chip352QCrossfade, ABlockShorterThanTheFadeHandsTheRestOnAndTheSameSwitchAgainFadesNothing) {
  constexpr ULONG kShort = 50;
  Switch(1);
  for (auto* unit : {&switched_, &wet_, &dry_}) {
    Block shortBlock(kChannels, kShort);
    Run(unit->get(), shortBlock);
  }
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames, 2, {kShort});
  RunBlock();
  EXPECT_TRUE(Switched() == Wet());
  Switch(1);
  RunBlock();
  EXPECT_TRUE(Switched() == Wet());
}

TEST_F(Chip352QEffect, AFreshUnitHasTheDefaultPositionsAndTheSwitchOff) {
  Held<Unit> unit = NewUnit();
  EXPECT_EQ(Values(unit.get()), kDefaults);
  ULONG count = 0;
  EXPECT_EQ(unit->GetValueCount(&count), STATUS_SUCCESS);
  EXPECT_EQ(count, kValues);
  GUID guid = {};
  EXPECT_EQ(unit->GetNodeGuid(&guid), STATUS_SUCCESS);
  EXPECT_TRUE(IsEqualGUID(guid, k352QEffectNodeGuid));
}

// A set stores exactly the values of its range; a restart reads them back, and a stored switch
// turns the virtual speakers on when the stream starts.
TEST_F(Chip352QEffect, ValuesArePersistedPerIndexAndRestoredAtTheNextStart) {
  {
    Held<Unit> unit = NewUnit();
    const LONG lfe[] = {60, 45};
    ASSERT_EQ(unit->SetValues(15, 2, lfe), STATUS_SUCCESS);
    for (ULONG i = 0; i < 15; ++i) EXPECT_FALSE(Stored(i)) << "index " << i;
    EXPECT_EQ(Stored(15), 60);
    EXPECT_EQ(Stored(16), 45);
    const LONG on = 1;
    ASSERT_EQ(unit->SetValues(0, 1, &on), STATUS_SUCCESS);
  }
  Held<Unit> restarted = NewUnit();
  std::vector<LONG> expected = kDefaults;
  expected[0] = 1;
  expected[15] = 60;
  expected[16] = 45;
  EXPECT_EQ(Values(restarted.get()), expected);

  Held<Unit> on = StartedUnit({{0, 1}});
  Held<Unit> stored = StartedUnit();
  for (int i = 0; i < 3; ++i) {
    Block a = Block::Tones(kChannels, i), b = Block::Tones(kChannels, i);
    Run(on.get(), a);
    Run(stored.get(), b);
    EXPECT_TRUE(a == b) << "block " << i;
  }
}

TEST_F(Chip352QEffect, RangesHoldAtTheEdgeOfThirtyTwoBits) {
  struct Case {
    ULONG First;
    ULONG Count;
    NTSTATUS Status;
  } cases[] = {
      {0, 17, STATUS_SUCCESS},
      {16, 1, STATUS_SUCCESS},
      {17, 0, STATUS_SUCCESS},
      {10, 8, STATUS_INVALID_PARAMETER},
      {17, 1, STATUS_INVALID_PARAMETER},
      {0, 18, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER},
      {1, 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
      {0xFFFFFFF0, 0x11, STATUS_INVALID_PARAMETER},  // the sum wraps to 1
  };
  Held<Unit> unit = NewUnit();
  for (const Case& c : cases) {
    std::vector<LONG> values(kValues, 5);
    EXPECT_EQ(unit->GetValues(c.First, c.Count, values.data()), c.Status) << c.First << " + " << c.Count;
    EXPECT_EQ(unit->SetValues(c.First, c.Count, values.data()), c.Status) << c.First << " + " << c.Count;
  }
  EXPECT_EQ(unit->GetValues(0, 1, nullptr), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->SetValues(0, 1, nullptr), STATUS_INVALID_PARAMETER);
  ULONG max = 0, min = 0, step = 0;
  EXPECT_EQ(unit->ValueAccess(16, &max, &min, &step), STATUS_SUCCESS);
  EXPECT_EQ(max, 0x7FFFFFFFu);
  EXPECT_EQ(min, 0x80000000u);
  EXPECT_EQ(step, 1u);
  EXPECT_EQ(unit->ValueAccess(17, &max, &min, &step), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(unit->ValueAccess(0xFFFFFFFF, &max, &min, &step), STATUS_INVALID_PARAMETER);
}

// Switched off, an impulse on any channel comes out as the plain down-mix makes it, one
// look-ahead of the limiter later: folded into the stereo pair, the other channels silent so
// that nothing after the unit mixes it in again.
TEST_F(Chip352QEffect, SwitchedOffAnImpulseComesOutAsThePlainDownMixAfterTheLimiter) {
  constexpr ULONG kAt = 10;
  for (ULONG channel = 0; channel < kChannels; ++channel) {
    SCOPED_TRACE(channel);
    Held<Unit> unit = StartedUnit({}, 20 + channel);
    Block mixed = Block::Impulse(channel, kAt);
    ChannelMixer(mixed.Channels(), kChannels, 2, kFrames, 1);
    Block block = Block::Impulse(channel, kAt);
    Run(unit.get(), block);
    for (ULONG c = 0; c < kChannels; ++c) {
      for (ULONG i = 0; i < kFrames; ++i) {
        const float expected = i == kAt + kLatency && c < 2 ? mixed[c][kAt] : 0.0f;
        ASSERT_EQ(block[c][i], expected) << "channel " << c << " frame " << i;
      }
    }
    EXPECT_NE(block[0][kAt + kLatency] + block[1][kAt + kLatency], 0.0f) << "the pair carries it";
  }
}

// Switched on, moving a speaker moves what it plays: the front left placed where the front
// right stands sounds exactly as the front right does; the LFE's distance changes the LFE alone.
TEST_F(Chip352QEffect, SwitchedOnAMovedSpeakerPlaysFromItsNewPlace) {
  constexpr ULONG kFrontLeft = 0, kFrontRight = 1, kLfe = 3;  // wave 7.1 order
  ULONG id = 0;
  const auto respond = [&](std::initializer_list<std::pair<ULONG, LONG>> values, ULONG channel) {
    std::vector<std::pair<ULONG, LONG>> all = {{0, 1}};
    all.insert(all.end(), values.begin(), values.end());
    Held<Unit> unit = NewUnit(STATUS_SUCCESS, ++id);
    for (const auto& [index, value] : all) EXPECT_EQ(unit->SetValues(index, 1, &value), STATUS_SUCCESS);
    const WAVEFORMATEXTENSIBLE format = Format(kChannels);
    EXPECT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
    return Respond(unit.get(), Block::Impulse(channel, 10));
  };
  const std::vector<Block> frontRight = respond({}, kFrontRight);
  const std::vector<Block> frontLeft = respond({}, kFrontLeft);
  const std::vector<Block> movedLeft = respond({{1, 30}, {2, 30}}, kFrontLeft);
  EXPECT_TRUE(frontLeft != frontRight) << "left and right sound apart where they stand";
  EXPECT_TRUE(movedLeft == frontRight) << "the front left moved to 30 degrees sounds as the front right";

  const std::vector<Block> lfe = respond({}, kLfe);
  const std::vector<Block> fartherLfe = respond({{15, 60}, {16, 45}}, kLfe);
  const std::vector<Block> leftBesideFartherLfe = respond({{15, 60}, {16, 45}}, kFrontLeft);
  EXPECT_TRUE(lfe != fartherLfe) << "the LFE's distance sets its level";
  EXPECT_TRUE(leftBesideFartherLfe == frontLeft) << "and nothing else";
}

// Blocks the unit has no place for pass through as they came, and so does a unit whose stream
// has not reached it in PCM.
TEST_F(Chip352QEffect, LeavesAloneWhatItCannotPlace) {
  struct Case {
    const char* What;
    WAVEFORMATEXTENSIBLE Format;
    ULONG Channels;
    ULONG Frames;
    bool Changed;
  } cases[] = {
      {"8 channels of PCM are processed", Format(8), 8, kFrames, true},
      {"mono PCM is processed", Format(1), 1, kFrames, true},
      {"stereo passes through", Format(2), 2, kFrames, false},
      {"IEEE float passes through", coretest::IeeeFloat(8, 48000), 8, kFrames, false},
      {"more frames than the sets hold", Format(8), 8, kFrames + 1, false},
      {"more channels than the sets hold", Format(9), 9, kFrames, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.What);
    Held<Unit> unit = StartedUnit();
    Block block(c.Channels, c.Frames);
    for (ULONG ch = 0; ch < c.Channels; ++ch) block.Channels()[ch][3] = 0.5f;
    const Block original = [&] {
      Block copy(c.Channels, c.Frames);
      for (ULONG ch = 0; ch < c.Channels; ++ch) copy.Channels()[ch][3] = 0.5f;
      return copy;
    }();
    {
      platform::ScopedIrql dispatch;
      ASSERT_EQ(unit->Process(&c.Format, block.Channels(), c.Frames), STATUS_SUCCESS);
    }
    EXPECT_EQ(!(block == original), c.Changed);
  }
}

// Every buffer and effect object is needed: without one the unit fails, leaving nothing behind.
TEST_F(Chip352QEffect, WithoutItsMemoryTheUnitFails) {
  for (ULONG tag : {kTagChip352Q, kTagHrtf}) {
    SCOPED_TRACE(tag);
    platform::FailPoolTag(tag);
    Held<Unit> unit = NewUnit(STATUS_INSUFFICIENT_RESOURCES);
    platform::ClearFaults();
    const WAVEFORMATEXTENSIBLE format = Format(kChannels);
    EXPECT_EQ(unit->StartDSP(&format), STATUS_INVALID_PARAMETER);
  }
}

}  // namespace
