// The surround effect as its DSP unit drives it: parameter sets for surround on and off,
// sizes, presets, the engine flag, the fallback down-mix and the engine path.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "effects/EffectsPoolTags.h"
#include "effects/SurroundEffect.h"
#include "effects/SurroundHost.h"
#include "core/CoreTestSupport.h"

namespace {

using Channels = std::vector<std::vector<float>>;

// Wraps a SurroundEffect built by Construct in zeroed pool memory and deleted once on scope exit;
// copying is disabled, so two wrappers can never delete the same effect.
class Effect {
 public:
  Effect() {
    void* memory = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(SurroundEffect), coretest::kTestTag);
    RtlZeroMemory(memory, sizeof(SurroundEffect));
    effect_ = SurroundEffect::Construct(memory);
  }
  ~Effect() { delete effect_; }
  Effect(const Effect&) = delete;
  Effect& operator=(const Effect&) = delete;

  SurroundEffect* operator->() const { return effect_; }
  // Goes through Host(), which is null when construction could not get its engine memory (see the
  // last test), so only call this on an effect that has a host.
  SurroundEngine& Engine() const { return effect_->Host()->Engine(); }

  // One frame per channel value; returns the two outputs.
  std::pair<float, float> Frame(std::vector<float> values, ULONG frames = 1) {
    Channels ch(8, std::vector<float>(frames, 0.0f));
    for (ULONG c = 0; c < values.size(); ++c) ch[c].assign(frames, values[c]);
    std::vector<float*> p;
    for (auto& c : ch) p.push_back(c.data());
    effect_->Process(p.data(), frames);
    return {ch[0][frames - 1], ch[1][frames - 1]};
  }

 private:
  SurroundEffect* effect_ = nullptr;
};

WAVEFORMATEXTENSIBLE FloatFormat(USHORT channels, ULONG rate = 48000) { return coretest::IeeeFloat(channels, rate); }

// Down-mix weights as traced: side left goes to left at 0.5, centre at 0.3535 to each side, and
// LFE at 0.5 to each side. Back right plus side right sum to 1.0 on the right. With a count of 5,
// index 4 gives left 0.5 while indices 6 and 7 are ignored.
TEST(SurroundEffect, FallbackDownmixWhileNotActive) {
  struct Case {
    USHORT channels;
    std::vector<float> in;
    float left, right;
  } const cases[] = {
      {8, {0, 0, 0, 0, 0, 0, 1, 0}, 0.5f, 0.0f},       // side left
      {6, {0, 0, 1, 0, 0, 0}, 0.3535f, 0.3535f},       // centre
      {6, {0, 0, 0, 1, 0, 0}, 0.5f, 0.5f},             // LFE
      {8, {0, 0, 0, 0, 0, 1, 0, 1}, 0.0f, 1.0f},       // back and side right
      {5, {0, 0, 0, 0, 1, 0, 1, 1}, 0.5f, 0.0f},       // channels from the count on are silent
      {2, {0.3f, -0.7f}, 0.3f, -0.7f},                 // left as it is
      {1, {0.4f, 0.9f}, 0.4f, 0.9f},                   // channel 0 copied to itself
  };
  for (const Case& c : cases) {
    Effect effect;
    const WAVEFORMATEXTENSIBLE f = FloatFormat(c.channels);
    effect->SetFormat(&f);
    const auto [l, r] = effect.Frame(c.in);
    EXPECT_NEAR(l, c.left, 1e-4f) << c.channels << " channels";
    EXPECT_NEAR(r, c.right, 1e-4f) << c.channels << " channels";
  }
}

// Levels 0 to 4 select 5, 10, 15, 20 or 30; any other value is stored as given, so 7 reads back 7.
TEST(SurroundEffect, SizeLevelsAndRawValues) {
  struct Case {
    ULONG level, stored;
  } const cases[] = {{0, 5}, {1, 10}, {2, 15}, {3, 20}, {4, 30}, {7, 7}, {20, 20}};
  for (const Case& c : cases) {
    Effect effect;
    effect->SetSize(c.level);
    EXPECT_EQ(effect->GetSize(), c.stored) << c.level;
  }
}

// Presets 0 to 3 map to base 24 + 5k, and variant 1 adds one. The variant-1 number (25) is also
// accepted for preset 0, but the base (24) is not and gives -1, as does 4. Preset 31 passes
// through for both variants.
TEST(SurroundEffect, PresetNumbersByVariant) {
  struct Case {
    ULONG preset;
    LONG variant0, variant1;
  } const cases[] = {{0, 24, 25}, {25, 24, 25}, {1, 29, 30}, {30, 29, 30}, {2, 34, 35}, {35, 34, 35},
                     {3, 39, 40}, {40, 39, 40}, {31, 31, 31}, {4, -1, -1}, {24, -1, -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(SurroundEffect::PresetNumber(0, c.preset), c.variant0) << c.preset;
    EXPECT_EQ(SurroundEffect::PresetNumber(1, c.preset), c.variant1) << c.preset;
  }
}

// The engine follows whichever side is live. While enabled, on-preset 35 at variant 0 becomes 34
// and switching to variant 1 makes it 35. Off-side and on-side changes on the idle side are only
// stored until they are the live side's setter again.
TEST(SurroundEffect, OnSetReachesTheEngineOnlyWhileEnabledAndOffSetOnlyWhileDisabled) {
  Effect effect;
  EXPECT_EQ(effect->GetEngineFlag(), 1u);  // while the engine's late part starts off
  effect->SetEnabled(1);
  effect->SetOnPreset(35);
  EXPECT_EQ(effect.Engine().Preset(), 34u);
  EXPECT_EQ(effect.Engine().ModeCode(), 2u);  // on mode 1
  effect->SetOnVariant(1);
  EXPECT_EQ(effect.Engine().Preset(), 35u);
  effect->SetOffMode(0);
  EXPECT_EQ(effect.Engine().ModeCode(), 2u);
  effect->SetEnabled(0);
  EXPECT_EQ(effect.Engine().ModeCode(), 2u);
  EXPECT_EQ(effect.Engine().Preset(), 35u);
  effect->SetOffPreset(31);
  EXPECT_EQ(effect.Engine().ModeCode(), 3u);
  EXPECT_EQ(effect.Engine().Preset(), 31u);
  effect->SetOnMode(2);  // disabled: stored only
  EXPECT_EQ(effect->GetOnMode(), 2u);
  EXPECT_EQ(effect.Engine().ModeCode(), 3u);
}

// With the impulse at frame 10, the left output stays silent up to frame 777 (512 + 255 + 10) and
// then carries signal. Channels 2 to 7 pass through bit for bit.
TEST(SurroundEffect, ActiveEffectRendersTwoChannelsOneBlockLateAndKeepsTheOthers) {
  Effect effect;
  const WAVEFORMATEXTENSIBLE f = FloatFormat(8, 44100);
  ASSERT_EQ(effect->SetFormat(&f), 1);
  effect->SetActive(1);
  constexpr ULONG kFrames = 2048;
  Channels ch(8, std::vector<float>(kFrames, 0.0f));
  for (ULONG c = 0; c < 8; ++c) ch[c][10] = 1.0f;
  const Channels input = ch;
  std::vector<float*> p;
  for (auto& c : ch) p.push_back(c.data());
  effect->Process(p.data(), kFrames);
  for (ULONG c = 2; c < 8; ++c) EXPECT_EQ(ch[c], input[c]);
  float early = 0, after = 0;
  for (ULONG i = 0; i < 512 + 255 + 10; ++i) early = std::max(early, std::fabs(ch[0][i]));
  for (ULONG i = 512 + 255 + 10; i < kFrames; ++i) after = std::max(after, std::fabs(ch[0][i]));
  EXPECT_LT(early, 1e-6f);
  EXPECT_GT(after, 0.1f);
}

TEST(SurroundEffect, WithoutAUsableEngineItFallsBackToTheDownmix) {
  {
    Effect effect;
    const WAVEFORMATEXTENSIBLE f = FloatFormat(8);
    // Armed after construction, so only SetFormat's engine allocation fails. It reports 0, yet the
    // host stays, and the active effect still down-mixes.
    platform::FailPoolTag(kTagVshp);
    EXPECT_EQ(effect->SetFormat(&f), 0);
    platform::ClearFaults();
    effect->SetActive(1);
    const auto [l, r] = effect.Frame({0, 0, 0, 0, 0, 0, 1, 0});
    EXPECT_FLOAT_EQ(l, 0.5f);
    EXPECT_FLOAT_EQ(r, 0.0f);
  }
  // Armed before construction, so the host is never made. SetFormat then reports -1, setters only
  // store their values, and Process always down-mixes.
  platform::FailPoolTag(kTagVshp);
  Effect engineless;
  platform::ClearFaults();
  EXPECT_EQ(engineless->Host(), nullptr);
  const WAVEFORMATEXTENSIBLE f = FloatFormat(6);
  EXPECT_EQ(engineless->SetFormat(&f), -1);
  engineless->SetActive(1);
  engineless->SetOnPreset(3);  // setters only store
  engineless->SetEngineFlag(0);
  EXPECT_EQ(engineless->GetEngineFlag(), 0u);
  const auto [l, r] = engineless.Frame({0, 0, 1, 0, 0, 0});
  EXPECT_NEAR(l, 0.3535f, 1e-4f);
  EXPECT_NEAR(r, 0.3535f, 1e-4f);
}

}  // namespace
