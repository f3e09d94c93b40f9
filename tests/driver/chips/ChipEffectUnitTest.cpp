// The chip effect units against a scripted switch owner and a device whose "Settings" the
// registry keeps: the 4 ms crossfades when the switch changes, the parameter range and value
// rules, the graceful fallback when its memory cannot be had, and what each variation point of
// the family changes.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "chips/common/ChipEffectUnit.h"
#include "interfaces/SettingsAccess.h"
#include "chips/4m31/USB4M31Units.h"
#include "chips/2r58/USB2R58V1Units.h"
#include "chips/4m62/USB4M62Units.h"
#include "chips/ab093v1/USBAb093V1Units.h"
#include "chips/ChipFadeExpectations.h"
#include "core/AdapterDeviceFixture.h"
#include "core/CoreTestSupport.h"

namespace {

using coretest::Held;
using coretest::Make;

constexpr ULONG kUnitId = 7;
constexpr ULONG kFrames = 512;
constexpr ULONG kChannels = 8;

// The feature unit behind control 140: the chip's switch value, and its refusal of writes.
class SwitchOwner : public FeatureOnOffInterface, public CUnknown {
 public:
  DECLARE_STD_UNKNOWN();
  SwitchOwner() : CUnknown(nullptr) {}
  NTSTATUS GetOnOffValue(ULONG, ULONG, UCHAR* value) override {
    ++reads;
    *value = device;
    return STATUS_SUCCESS;
  }
  NTSTATUS SetOnOffValue(ULONG, ULONG, UCHAR value) override {
    ++writes;
    if (!NT_SUCCESS(refusal)) return refusal;
    device = value;
    return STATUS_SUCCESS;
  }
  NTSTATUS GetNumOfSupportOnOffChannel(ULONG, ULONG* count) override {
    *count = 1;
    return STATUS_SUCCESS;
  }
  NTSTATUS InitFeatureUnit() override { return STATUS_SUCCESS; }

  UCHAR device = 0;
  NTSTATUS refusal = STATUS_SUCCESS;
  int reads = 0;
  int writes = 0;
};

NTSTATUS SwitchOwner::NonDelegatingQueryInterface(REFIID iid, PVOID* out) {
  *out = nullptr;
  if (!IsEqualGUID(iid, IID_FeatureOnOffInterface)) return STATUS_INVALID_PARAMETER;
  return AnswerInterface(static_cast<FeatureOnOffInterface*>(this), out);
}

WAVEFORMATEXTENSIBLE Format(USHORT channels) { return coretest::Pcm(channels, 48000, 16); }

// A block of planar float audio: a different tone on every channel, the same for every unit.
class Block {
 public:
  explicit Block(ULONG channels, ULONG index = 0) : data_(channels, std::vector<float>(kFrames)) {
    for (ULONG c = 0; c < channels; ++c)
      for (ULONG i = 0; i < kFrames; ++i)
        data_[c][i] = 0.3f * std::sin(0.01f * float((c + 1) * (index * kFrames + i)));
    for (auto& channel : data_) pointers_.push_back(channel.data());
  }
  float** Channels() { return pointers_.data(); }
  const std::vector<float>& operator[](ULONG c) const { return data_[c]; }

 private:
  std::vector<std::vector<float>> data_;
  std::vector<float*> pointers_;
};

class ChipEffectTest : public ::testing::Test {
 protected:
  template <typename Unit = CUSB4M62EffectUnit>
  Held<Unit> NewUnit(NTSTATUS expected = STATUS_SUCCESS) {
    Held<Unit> unit = Make<Unit>(nullptr, kUnitId);
    EXPECT_EQ(unit->Init(static_cast<FeatureOnOffInterface*>(owner_.get()), 0x8C, adapter_.Fdo()), expected);
    return unit;
  }
  std::optional<LONG> Stored(ULONG index) {
    LONG value = 0;
    const std::u16string name = u"Unit07_" + std::u16string(1, char16_t(u'0' + index));
    if (!NT_SUCCESS(AccessSettingsValue(adapter_.Fdo(), kSettingsRead, &value, sizeof(value), name.c_str())))
      return std::nullopt;
    return value;
  }
  std::optional<UCHAR> StoredSwitch() {
    UCHAR value = 0;
    if (!NT_SUCCESS(AccessSettingsValue(adapter_.Fdo(), kSettingsRead, &value, sizeof(value), u"Unit07_")))
      return std::nullopt;
    return value;
  }
  std::vector<LONG> Params(CChipEffectUnit* unit) {
    std::vector<LONG> values(2, -1);
    EXPECT_EQ(unit->GetParamValue(0, 2, values.data()), STATUS_SUCCESS);
    return values;
  }

  coretest::AdapterDevice adapter_;
  Held<SwitchOwner> owner_ = Make<SwitchOwner>();
};

// Three units fed the same blocks: one switched, one always on, one always off. The wet and
// dry sets do not depend on the switch, so the steady units show what the switched one mixes.
class ChipEffectCrossfade : public ChipEffectTest {
 protected:
  explicit ChipEffectCrossfade(ULONG rate = 48000) : format_(coretest::Pcm(kChannels, rate, 16)) {}
  void SetUp() override {
    for (auto* unit : {&switched_, &wet_, &dry_}) {
      *unit = NewUnit();
      ASSERT_TRUE((*unit)->Processes());
      ASSERT_EQ((*unit)->StartDSP(&format_), STATUS_SUCCESS);
    }
    ASSERT_EQ(switched_->SetSwitchValue(0), STATUS_SUCCESS);
    ASSERT_EQ(wet_->SetSwitchValue(1), STATUS_SUCCESS);
    ASSERT_EQ(dry_->SetSwitchValue(0), STATUS_SUCCESS);
    RunBlock();
    RunBlock();  // the fades of the first settings are over
  }
  void RunBlock() {
    out_.clear();
    for (auto* unit : {&switched_, &wet_, &dry_}) {
      Block block(kChannels, blocks_);
      platform::ScopedIrql dispatch;
      ASSERT_EQ((*unit)->Process(&format_, block.Channels(), kFrames), STATUS_SUCCESS);
      out_.push_back(std::move(block));
    }
    ++blocks_;
  }
  const Block& Switched() const { return out_[0]; }
  const Block& Wet() const { return out_[1]; }
  const Block& Dry() const { return out_[2]; }

  const WAVEFORMATEXTENSIBLE format_;
  Held<CUSB4M62EffectUnit> switched_, wet_, dry_;
  std::vector<Block> out_;
  ULONG blocks_ = 0;
};

TEST_F(ChipEffectCrossfade, SwitchingOnFadesTheDryMixOutAndTheWetSetInOverFourMilliseconds) {
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_SUCCESS);
  RunBlock();
  // Past the pair the wet set rises from the dry mix's silence.
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames, kChannels);
  RunBlock();
  for (ULONG c = 0; c < kChannels; ++c) EXPECT_EQ(Switched()[c], Wet()[c]) << "the next block, channel " << c;
}

TEST_F(ChipEffectCrossfade, SwitchingOffFadesTheWetSetOutAndTheDryMixInOverFourMilliseconds) {
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_SUCCESS);
  RunBlock();
  RunBlock();
  ASSERT_EQ(switched_->SetSwitchValue(0), STATUS_SUCCESS);
  RunBlock();
  // Eight channels stay on the wet set for the block of the fade: past the pair it falls to the
  // dry mix's silence.
  chiptest::ExpectStereoFade(Switched(), Wet(), Dry(), kFrames, kChannels);
  RunBlock();
  for (ULONG c = 0; c < kChannels; ++c) EXPECT_EQ(Switched()[c], Dry()[c]) << "the next block, channel " << c;
}

// At 192 kHz the 4 ms fade is 768 frames, more than a block holds: it runs on into the next
// block from where it stood, a ramp without a step at the block's edge, either way round.
class ChipEffectCrossfadeAt192kHz : public ChipEffectCrossfade {
 protected:
  ChipEffectCrossfadeAt192kHz() : ChipEffectCrossfade(192000) {}
};

TEST_F(ChipEffectCrossfadeAt192kHz, TheFadeCarriesAcrossTheBlockBoundaryInBothDirections) {
  constexpr chiptest::FadePart kFirstBlock = {0, 384};
  constexpr chiptest::FadePart kSecondBlock = {kFrames, 384};
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_SUCCESS);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames, kChannels, kFirstBlock);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames, kChannels, kSecondBlock);
  ASSERT_EQ(switched_->SetSwitchValue(0), STATUS_SUCCESS);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Wet(), Dry(), kFrames, kChannels, kFirstBlock);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Wet(), Dry(), kFrames, kChannels, kSecondBlock);
  RunBlock();
  for (ULONG c = 0; c < kChannels; ++c) EXPECT_EQ(Switched()[c], Dry()[c]) << "after the fade, channel " << c;
}

// A switch turned back while its fade runs does not jump: each set goes on from the level it
// had reached (a short block took the dry mix 48 frames down; the way back starts there).
TEST_F(ChipEffectCrossfade, ASwitchTurnedBackMidFadeGoesOnFromTheLevelReached) {
  constexpr ULONG kShort = 48;
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_SUCCESS);
  for (auto* unit : {&switched_, &wet_, &dry_}) {
    Block shortBlock(kChannels, blocks_);
    platform::ScopedIrql dispatch;
    ASSERT_EQ((*unit)->Process(&format_, shortBlock.Channels(), kShort), STATUS_SUCCESS);
  }
  ASSERT_EQ(switched_->SetSwitchValue(0), STATUS_SUCCESS);
  RunBlock();
  // Frame 48 of the fade to wet has the dry mix at 47/95; so has frame 143 of the fade back.
  chiptest::ExpectStereoFade(Switched(), Wet(), Dry(), kFrames, 2, {2 * chiptest::kFadeFrames - 1 - kShort});
}

// Only a change of the value in force fades: writing it again, a write the chip refuses and a
// device report of the same value leave the block steady.
TEST_F(ChipEffectCrossfade, AWriteThatChangesNothingInForceDoesNotFade) {
  const auto expectSteadyDry = [&](const char* what) {
    RunBlock();
    for (ULONG c = 0; c < kChannels; ++c) ASSERT_EQ(Switched()[c], Dry()[c]) << what << ", channel " << c;
  };
  ASSERT_EQ(switched_->SetSwitchValue(0), STATUS_SUCCESS);
  expectSteadyDry("the same value again");
  owner_->refusal = STATUS_UNSUCCESSFUL;
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_UNSUCCESSFUL);
  expectSteadyDry("a refused write");
  owner_->refusal = STATUS_SUCCESS;
  owner_->device = 0;
  ASSERT_EQ(switched_->Update(), STATUS_SUCCESS);
  expectSteadyDry("the device reporting the value in force");
  ASSERT_EQ(switched_->SetSwitchValue(1), STATUS_SUCCESS);
  RunBlock();
  chiptest::ExpectStereoFade(Switched(), Dry(), Wet(), kFrames);
}

// A path with two effect units, or an effect unit and the stream's own down-mix, mixes down
// once: switched off the block leaves a unit as its stereo pair, the other channels silent;
// switched on, a wet set that is no stereo mix keeps every channel for the next to mix, so none
// is lost.
TEST_F(ChipEffectCrossfade, TheDryMixLeavesAsItsStereoPairAndTheWetSetKeepsEveryChannel) {
  RunBlock();
  const std::vector<float> silence(kFrames, 0.0f);
  const Block played(kChannels, blocks_ - 1);
  for (ULONG c = 0; c < 2; ++c) EXPECT_NE(Dry()[c], silence) << "channel " << c;
  for (ULONG c = 2; c < kChannels; ++c) {
    EXPECT_EQ(Dry()[c], silence) << "off, channel " << c;
    EXPECT_NE(Wet()[c], silence) << "on, channel " << c;
    EXPECT_NE(Wet()[c], played[c]) << "on, channel " << c << " is the wet processor's";
  }
}

TEST_F(ChipEffectTest, ProcessesPcmOfMoreOrFewerThanTwoChannelsOnly) {
  struct Case {
    const char* What;
    WAVEFORMATEXTENSIBLE Format;
    bool Changed;
  } cases[] = {
      {"8-channel PCM takes the dry mix", Format(8), true},
      {"mono PCM takes the dry mix", Format(1), true},
      {"stereo passes through", Format(2), false},
      {"float is not processed", coretest::IeeeFloat(8, 48000), false},
  };
  for (const Case& c : cases) {
    Held<CUSB4M62EffectUnit> unit = NewUnit();
    ASSERT_EQ(unit->StartDSP(&c.Format), STATUS_SUCCESS);
    Block block(c.Format.Format.nChannels);
    const Block original(c.Format.Format.nChannels);
    platform::ScopedIrql dispatch;
    ASSERT_EQ(unit->Process(&c.Format, block.Channels(), kFrames), STATUS_SUCCESS);
    EXPECT_EQ(block[0] != original[0], c.Changed) << c.What;
  }
}

TEST_F(ChipEffectTest, ParameterRangesHoldAtTheEdgeOfThirtyTwoBits) {
  struct Case {
    ULONG Start;
    ULONG Count;
    NTSTATUS Get;
    NTSTATUS Set;
  } cases[] = {
      {0, 2, STATUS_SUCCESS, STATUS_SUCCESS},
      {1, 1, STATUS_SUCCESS, STATUS_SUCCESS},
      {2, 0, STATUS_SUCCESS, STATUS_INVALID_PARAMETER},
      {1, 2, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {2, 1, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {1, 0xFFFFFFFF, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFE, 3, STATUS_INVALID_PARAMETER, STATUS_INVALID_PARAMETER},
  };
  Held<CUSB4M62EffectUnit> unit = NewUnit();
  for (const Case& c : cases) {
    LONG values[2] = {1, 1};
    EXPECT_EQ(unit->GetParamValue(c.Start, c.Count, values), c.Get) << c.Start << " + " << c.Count;
    EXPECT_EQ(unit->SetParamValue(c.Start, c.Count, values), c.Set) << c.Start << " + " << c.Count;
  }
}

TEST_F(ChipEffectTest, StoresAndPersistsOnlyTheValuesItAccepts) {
  Held<CUSB4M62EffectUnit> unit = NewUnit();
  const std::vector<LONG> initial = Params(unit.get());
  const LONG badMode[] = {3};
  EXPECT_EQ(unit->SetParamValue(0, 1, badMode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(Params(unit.get()), initial);
  EXPECT_FALSE(Stored(0));
  const LONG badModeAndVariant[] = {3, 1};
  EXPECT_EQ(unit->SetParamValue(0, 2, badModeAndVariant), STATUS_SUCCESS);
  EXPECT_EQ(Params(unit.get()), (std::vector<LONG>{initial[0], 1}));
  EXPECT_FALSE(Stored(0));
  EXPECT_EQ(Stored(1), 1);
  const LONG mode[] = {2};
  EXPECT_EQ(unit->SetParamValue(0, 1, mode), STATUS_SUCCESS);
  EXPECT_EQ(Stored(0), 2);
  // A restart reads them back; a stored mode that is no mode keeps the surround effect's own.
  EXPECT_EQ(Params(NewUnit().get()), (std::vector<LONG>{2, 1}));
  LONG outOfRange = 9;
  AccessSettingsValue(adapter_.Fdo(), kSettingsWrite, &outOfRange, sizeof(outOfRange), u"Unit07_0");
  EXPECT_EQ(Params(NewUnit().get()), (std::vector<LONG>{initial[0], 1}));
}

TEST_F(ChipEffectTest, WithoutItsMemoryTheUnitStandsAndLeavesTheAudioUntouched) {
  platform::FailPoolTag(kTagVlor);
  Held<CUSB4M62EffectUnit> unit = NewUnit(STATUS_SUCCESS);
  platform::ClearFaults();
  EXPECT_FALSE(unit->Processes());
  const WAVEFORMATEXTENSIBLE format = Format(kChannels);
  EXPECT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
  ASSERT_EQ(unit->SetSwitchValue(1), STATUS_SUCCESS);
  Block block(kChannels);
  const Block original(kChannels);
  {
    platform::ScopedIrql dispatch;
    EXPECT_EQ(unit->Process(&format, block.Channels(), kFrames), STATUS_SUCCESS);
  }
  for (ULONG c = 0; c < kChannels; ++c) EXPECT_EQ(block[c], original[c]) << "channel " << c;
  // The parameters are still kept, with no surround effect to apply them to.
  const LONG values[] = {1, 1};
  EXPECT_EQ(unit->SetParamValue(0, 2, values), STATUS_SUCCESS);
  EXPECT_EQ(Params(unit.get()), (std::vector<LONG>{1, 1}));
  EXPECT_EQ(Stored(1), 1);
}

// ---- the variation points of the family ----

// switch from the stored value only, kept without the device, variants selected
inline constexpr ChipEffectTraits kStoredSwitchSelection = {"StoredSwitchSelection", kTagVlor,
                                                            ChipSwitchSource::SettingsOnly,
                                                            ChipSwitchWrite::SettingsOnly,
                                                            ChipVariantPolicy::Selection, FALSE};
// the device's switch, kept whatever the device answers
inline constexpr ChipEffectTraits kLenientSwitch = {"LenientSwitch", kTagVlor, ChipSwitchSource::DeviceThenSettings,
                                                    ChipSwitchWrite::DeviceIgnoringRefusal,
                                                    ChipVariantPolicy::Plain, FALSE};
// the surround effect renders the wet set as well
inline constexpr ChipEffectTraits kSurroundPass = {"SurroundPass", kTagVlor, ChipSwitchSource::DeviceThenSettings,
                                                   ChipSwitchWrite::Device, ChipVariantPolicy::Plain, TRUE};

using StoredSwitchSelectionUnit = CChipEffect<kStoredSwitchSelection>;
using LenientSwitchUnit = CChipEffect<kLenientSwitch>;
using SurroundPassUnit = CChipEffect<kSurroundPass>;

TEST_F(ChipEffectTest, TheSwitchComesFromWhereItsClassSaysAndARefusalCountsAsItsClassSays) {
  owner_->device = 1;
  owner_->refusal = STATUS_UNSUCCESSFUL;
  UCHAR value = 9;
  {
    Held<CUSB4M62EffectUnit> unit = NewUnit();
    unit->GetSwitchValue(&value);
    EXPECT_EQ(value, 1) << "read from the device";
    EXPECT_EQ(unit->SetSwitchValue(0), STATUS_UNSUCCESSFUL);
    unit->GetSwitchValue(&value);
    EXPECT_EQ(value, 1) << "a refusal keeps the value";
    EXPECT_FALSE(StoredSwitch());
  }
  {
    Held<LenientSwitchUnit> unit = NewUnit<LenientSwitchUnit>();
    EXPECT_EQ(unit->SetSwitchValue(0), STATUS_SUCCESS);
    unit->GetSwitchValue(&value);
    EXPECT_EQ(value, 0) << "kept although refused";
    EXPECT_EQ(StoredSwitch(), 0);
  }
  const int reads = owner_->reads;
  const int writes = owner_->writes;
  {
    Held<StoredSwitchSelectionUnit> unit = NewUnit<StoredSwitchSelectionUnit>();
    unit->GetSwitchValue(&value);
    EXPECT_EQ(value, 0) << "the stored value, not the device's 1";
    EXPECT_EQ(unit->SetSwitchValue(1), STATUS_SUCCESS);
    EXPECT_EQ(unit->Update(), STATUS_INVALID_PARAMETER);
  }
  EXPECT_EQ(owner_->reads, reads);
  EXPECT_EQ(owner_->writes, writes);
  Held<StoredSwitchSelectionUnit> restarted = NewUnit<StoredSwitchSelectionUnit>();
  restarted->GetSwitchValue(&value);
  EXPECT_EQ(value, 1) << "persisted across a restart";
}

TEST_F(ChipEffectTest, SelectedVariantsAreStoredAsGivenAndAppliedAsTheirEffectiveValue) {
  {
    Held<StoredSwitchSelectionUnit> unit = NewUnit<StoredSwitchSelectionUnit>();
    EXPECT_EQ(Params(unit.get()), (std::vector<LONG>{0, 0})) << "a fresh unit";
    const LONG two[] = {2};
    EXPECT_EQ(unit->SetParamValue(1, 1, two), STATUS_SUCCESS);
    EXPECT_EQ(Params(unit.get())[1], 2);
    EXPECT_EQ(Stored(1), 2);
  }
  EXPECT_EQ(Params(NewUnit<StoredSwitchSelectionUnit>().get())[1], 0) << "2 is applied, and read back, as 0";
  Held<StoredSwitchSelectionUnit> unit = NewUnit<StoredSwitchSelectionUnit>();
  const LONG three[] = {3};
  EXPECT_EQ(unit->SetParamValue(1, 1, three), STATUS_SUCCESS);
  EXPECT_EQ(Stored(1), 3);
  const LONG five[] = {5};
  EXPECT_EQ(unit->SetParamValue(0, 1, five), STATUS_INVALID_PARAMETER);
}

TEST_F(ChipEffectTest, ASurroundPassChangesTheWetSetOnly) {
  Held<CUSB4M62EffectUnit> plain = NewUnit();
  Held<SurroundPassUnit> surround = NewUnit<SurroundPassUnit>();
  const WAVEFORMATEXTENSIBLE format = Format(kChannels);
  std::vector<Block> out;
  for (CChipEffectUnit* unit : {static_cast<CChipEffectUnit*>(plain.get()), static_cast<CChipEffectUnit*>(surround.get())}) {
    ASSERT_EQ(unit->StartDSP(&format), STATUS_SUCCESS);
    out.emplace_back(kChannels);
    platform::ScopedIrql dispatch;
    ASSERT_EQ(unit->Process(&format, out.back().Channels(), kFrames), STATUS_SUCCESS);
  }
  EXPECT_EQ(out[0][0], out[1][0]) << "switched off, both give the dry mix";
  for (CChipEffectUnit* unit : {static_cast<CChipEffectUnit*>(plain.get()), static_cast<CChipEffectUnit*>(surround.get())}) {
    ASSERT_EQ(unit->SetSwitchValue(1), STATUS_SUCCESS);
    for (int i = 0; i < 2; ++i) {
      out.emplace_back(kChannels, 1 + i);
      platform::ScopedIrql dispatch;
      ASSERT_EQ(unit->Process(&format, out.back().Channels(), kFrames), STATUS_SUCCESS);
    }
  }
  EXPECT_NE(out[3][0], out[5][0]) << "switched on, the surround pass renders the wet set";
}

// The 4M31 unit's switch lives in "Settings" alone: a restart reads it back and the device is
// never asked or told.
TEST_F(ChipEffectTest, The4M31UnitKeepsItsSwitchInSettingsAcrossARestart) {
  owner_->device = 1;
  const int reads = owner_->reads;
  const int writes = owner_->writes;
  UCHAR value = 9;
  {
    Held<CUSB4M31EffectUnit> unit = NewUnit<CUSB4M31EffectUnit>();
    unit->GetSwitchValue(&value);
    EXPECT_EQ(value, 0) << "nothing stored, whatever the device holds";
    EXPECT_EQ(unit->SetSwitchValue(1), STATUS_SUCCESS);
    EXPECT_EQ(unit->Update(), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(StoredSwitch(), 1);
  }
  Held<CUSB4M31EffectUnit> restarted = NewUnit<CUSB4M31EffectUnit>();
  restarted->GetSwitchValue(&value);
  EXPECT_EQ(value, 1) << "persisted across a restart";
  EXPECT_EQ(owner_->reads, reads);
  EXPECT_EQ(owner_->writes, writes);
}

// ---- the surround headphone units and the two chip units that select variants ----

uint64_t OutstandingBlocks(ULONG tag) {
  uint64_t blocks = 0;
  for (const auto& usage : platform::OutstandingPool())
    if (usage.tag == tag) blocks += usage.count;
  return blocks;
}

template <typename Unit>
class ChipSurroundUnit : public ChipEffectTest {};
using SurroundUnits = ::testing::Types<CUSB20VlorSurroundHeadPhoneUnit, CUSB2R58V1EffectUnit, CUSBAb093V1EffectUnit>;
TYPED_TEST_SUITE(ChipSurroundUnit, SurroundUnits);

// The plain surround unit writes the device first and keeps only what it took; the two chip
// units keep and persist the switch whatever the device answered, since the host applies it.
TYPED_TEST(ChipSurroundUnit, ARefusedSwitchWriteCountsAsTheClassSays) {
  const bool keepsRefused = !std::is_same_v<TypeParam, CUSB20VlorSurroundHeadPhoneUnit>;
  this->owner_->refusal = STATUS_UNSUCCESSFUL;
  Held<TypeParam> unit = this->template NewUnit<TypeParam>();
  EXPECT_EQ(unit->SetSwitchValue(1), keepsRefused ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL);
  EXPECT_EQ(this->owner_->writes, 1) << "the device is told first";
  UCHAR value = 9;
  unit->GetSwitchValue(&value);
  EXPECT_EQ(value, keepsRefused ? 1 : 0);
  EXPECT_EQ(this->StoredSwitch(), keepsRefused ? std::optional<UCHAR>(1) : std::nullopt);
  Held<TypeParam> restarted = this->template NewUnit<TypeParam>();
  restarted->GetSwitchValue(&value);
  EXPECT_EQ(value, keepsRefused ? 1 : 0) << "across a restart";
}

TYPED_TEST(ChipSurroundUnit, ParameterRangesHoldAtTheEdgeOfThirtyTwoBits) {
  struct Case {
    ULONG Start;
    ULONG Count;
    NTSTATUS Expected;
  } cases[] = {
      {0, 2, STATUS_SUCCESS},
      {1, 1, STATUS_SUCCESS},
      {1, 2, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFF, 2, STATUS_INVALID_PARAMETER},
      {1, 0xFFFFFFFF, STATUS_INVALID_PARAMETER},
      {0xFFFFFFFE, 3, STATUS_INVALID_PARAMETER},
  };
  Held<TypeParam> unit = this->template NewUnit<TypeParam>();
  for (const Case& c : cases) {
    LONG values[2] = {1, 1};
    EXPECT_EQ(unit->GetParamValue(c.Start, c.Count, values), c.Expected) << c.Start << " + " << c.Count;
    EXPECT_EQ(unit->SetParamValue(c.Start, c.Count, values), c.Expected) << c.Start << " + " << c.Count;
  }
  EXPECT_EQ(unit->SetParamValue(0, 0, nullptr), STATUS_INVALID_PARAMETER);
}

// Variants are stored and persisted as given; a restart applies 2 as 0 and leaves a variant
// above 2 unapplied, so it reads back as stored. The plain unit stores any variant the same way.
TYPED_TEST(ChipSurroundUnit, VariantsAreStoredAsGivenAndReadBackAsApplied) {
  const bool selects = !std::is_same_v<TypeParam, CUSB20VlorSurroundHeadPhoneUnit>;
  if (selects) {
    EXPECT_EQ(this->Params(this->template NewUnit<TypeParam>().get()), (std::vector<LONG>{0, 0}))
        << "mode and variant of a unit with nothing stored";
  }
  struct Case {
    LONG Given;
    LONG AfterRestart;
  } cases[] = {
      {1, 1},
      {2, selects ? 0 : 2},
      {3, 3},
      {LONG(0xFFFFFFFF), LONG(0xFFFFFFFF)},
      {0, 0},
  };
  for (const Case& c : cases) {
    {
      Held<TypeParam> unit = this->template NewUnit<TypeParam>();
      EXPECT_EQ(unit->SetParamValue(1, 1, &c.Given), STATUS_SUCCESS) << c.Given;
      EXPECT_EQ(this->Params(unit.get())[1], c.Given);
      EXPECT_EQ(this->Stored(1), c.Given);
    }
    EXPECT_EQ(this->Params(this->template NewUnit<TypeParam>().get())[1], c.AfterRestart) << c.Given;
  }
  const LONG noMode[] = {5};
  Held<TypeParam> unit = this->template NewUnit<TypeParam>();
  EXPECT_EQ(unit->SetParamValue(0, 1, noMode), STATUS_INVALID_PARAMETER);
  EXPECT_EQ(this->Stored(0), std::nullopt);
}

TYPED_TEST(ChipSurroundUnit, BuffersCarryTheTagOfItsClass) {
  const ULONG tag = std::is_same_v<TypeParam, CUSB2R58V1EffectUnit>    ? kTagChip2R58
                    : std::is_same_v<TypeParam, CUSBAb093V1EffectUnit> ? kTag93V1
                                                                       : kTagVlor;
  const uint64_t before = OutstandingBlocks(tag);
  {
    Held<TypeParam> unit = this->template NewUnit<TypeParam>();
    EXPECT_TRUE(unit->Processes());
    EXPECT_GE(OutstandingBlocks(tag) - before, 2u * 8u + 3u) << "both channel sets, both processors, the effect";
  }
  EXPECT_EQ(OutstandingBlocks(tag), before);
}

}  // namespace
