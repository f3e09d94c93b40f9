// The HRTF virtualizer against its filter tables: impulse responses per channel and rate,
// the LFE share, cleared surround outputs, the distance gain, rates without tables, carried
// histories and chunking that changes nothing.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "effects/EffectsPoolTags.h"
#include "effects/HrtfVirtualizer.h"
#include "core/CoreTestSupport.h"

namespace {

using Channels = std::vector<std::vector<float>>;
// Drives the HRTF virtualizer over eight planar channels in place, and compares each output ear
// with its filter record. The Virtualizer fixture places the object in pool memory, runs Construct
// and Allocate, and feeds Process in chunks. ExpectResponse rebuilds an ear's expected output from
// the Q15 taps, a delay and a gain. Every response is scaled by kOutputGain, and half of it
// (0.59375) is the LFE's share at each ear. Two further cases leave the filters alone: rates that
// have no tables keep the filters already set, and Reset between chunks keeps the histories.
constexpr float kOutputGain = 1.1875f;

// Owns a zeroed pool block for the object. A rate of 0 skips SetSampleRate, so the filters stay as
// Allocate left them. The destructor calls Free before it releases the memory.
class Virtualizer {
 public:
  explicit Virtualizer(ULONG rate = 48000) {
    memory_ = ExAllocatePoolWithTag(NonPagedPoolNx, sizeof(HrtfVirtualizer), coretest::kTestTag);
    RtlZeroMemory(memory_, sizeof(HrtfVirtualizer));
    v_ = HrtfVirtualizer::Construct(memory_);
    // The result is kept so tests can check an Allocate that failed under an injected pool fault.
    allocated_ = v_->Allocate();
    if (rate != 0) v_->SetSampleRate(rate);
  }
  ~Virtualizer() {
    v_->Free();
    ExFreePoolWithTag(memory_, coretest::kTestTag);
  }
  Virtualizer(const Virtualizer&) = delete;
  Virtualizer& operator=(const Virtualizer&) = delete;

  HrtfVirtualizer* operator->() const { return v_; }
  bool Allocated() const { return allocated_; }

  // Cycles through pieces until all frames are done. For example, 300 frames with {64, 36} go as
  // 64, 36, 64, 36, 64, 36, 64, 36 and then 12, because the last piece is trimmed to what is left.
  // Each call gets every channel's pointer advanced by the frames already done. pieces must be
  // non-empty with no zero entry, or the loop never ends.
  void Run(Channels& ch, const std::vector<ULONG>& pieces) {
    const ULONG frames = static_cast<ULONG>(ch[0].size());
    for (ULONG done = 0, k = 0; done < frames; ++k) {
      const ULONG n = std::min(pieces[k % pieces.size()], frames - done);
      std::vector<float*> p;
      for (auto& c : ch) p.push_back(c.data() + done);
      v_->Process(p.data(), nullptr, n);
      done += n;
    }
  }
  // Places value at frame 0 of one channel, keeps every other sample zero, and processes 100
  // frames in one piece. Outputs 0 and 1 then hold the two ears' impulse responses.
  Channels Impulse(ULONG channel, ULONG frames = 100, float value = 1.0f) {
    Channels ch(8, std::vector<float>(frames, 0.0f));
    ch[channel][0] = value;
    Run(ch, {frames});
    return ch;
  }

 private:
  void* memory_ = nullptr;
  HrtfVirtualizer* v_ = nullptr;
  bool allocated_ = false;
};

// What one ear should carry: the taps (Q15) times gain, from delay on.
void ExpectResponse(const std::vector<float>& out, const SHORT* taps, ULONG delay, float gain) {
  for (ULONG i = 0; i < out.size(); ++i) {
    // The taps are Q15, so each is divided by 32768. A tap of 16384 at gain 1 expects 1.1875 × 0.5
    // = 0.59375 at sample delay + its index; everything outside the taps must be 0.
    const float expected = i >= delay && i < delay + kHrtfTaps ? kOutputGain * gain * taps[i - delay] / 32768.0f : 0.0f;
    ASSERT_NEAR(out[i], expected, 1e-6f) << "sample " << i;
  }
}

// Channel 3 is left out because the LFE is tested apart. For left channels (0, 4, 6), output 0
// takes set B and output 1 takes set A; for right channels the sets swap.
TEST(HrtfVirtualizer, ImpulseResponsesAreTheTablePairsMirroredForSourcesOnTheLeft) {
  struct Case {
    ULONG channel;
    bool left;  // output 0 takes set B (near ear)
  } const cases[] = {{0, true}, {1, false}, {2, false}, {4, true}, {5, false}, {6, true}, {7, false}};
  for (ULONG rate : {44100u, 48000u}) {
    Virtualizer v(rate);
    ASSERT_TRUE(v.Allocated());
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << rate << " Hz, channel " << c.channel);
      const HrtfFilterRecord* r = HrtfFilterRecordFor(rate, c.channel);
      const Channels out = v.Impulse(c.channel);
      ExpectResponse(out[0], c.left ? r->tapsB : r->tapsA, c.left ? r->delayB : r->delayA, 1.0f);
      ExpectResponse(out[1], c.left ? r->tapsA : r->tapsB, c.left ? r->delayA : r->delayB, 1.0f);
      // A zero impulse pushes 100 more silent frames through, so the previous channel's filter
      // tail is gone before the next channel is checked.
      v.Impulse(c.channel, 100, 0.0f);  // let the tail leave before the next channel
    }
  }
}

TEST(HrtfVirtualizer, TablesHoldTheMeasuredValues) {
  struct Case {
    ULONG rate, channel;
    USHORT delayA;
    SHORT firstA, lastA, firstB, lastB;
  } const cases[] = {
      {44100, 1, 11, 4240, 5, 16374, -1}, {44100, 3, 0, 10669, 8, 9839, 9},     {44100, 4, 13, 4206, 6, 11512, 3},
      {44100, 7, 28, 1312, 4, 17883, 7},  {48000, 0, 12, 1412, 0, 5918, 1},      {48000, 2, 0, 3422, -7, 3109, -2},
      {48000, 5, 14, 1340, 1, 3368, -16}, {48000, 6, 31, 404, 6, 5257, -15},
  };
  for (const Case& c : cases) {
    const HrtfFilterRecord* r = HrtfFilterRecordFor(c.rate, c.channel);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->delayA, c.delayA);
    // Every listed record has delayB 0, so the near-ear response starts at sample 0.
    EXPECT_EQ(r->delayB, 0);
    EXPECT_EQ(r->tapsA[0], c.firstA);
    EXPECT_EQ(r->tapsA[kHrtfTaps - 1], c.lastA);
    EXPECT_EQ(r->tapsB[0], c.firstB);
    EXPECT_EQ(r->tapsB[kHrtfTaps - 1], c.lastB);
  }
  // A rate without tables, and a channel index past the eighth, both give no record.
  EXPECT_EQ(HrtfFilterRecordFor(96000, 0), nullptr);
  EXPECT_EQ(HrtfFilterRecordFor(48000, 8), nullptr);
}

TEST(HrtfVirtualizer, LfeGoesToBothEarsAtHalfLevelAndSurroundOutputsAreCleared) {
  Virtualizer v;
  Channels ch(8, std::vector<float>(70, 0.5f));
  for (auto& s : ch) s[0] = 0.0f;
  ch[3][0] = 1.0f;  // the LFE carries an impulse; the rest is constant
  std::vector<float> lfe = ch[3];
  Virtualizer quiet;
  Channels only(8, std::vector<float>(70, 0.0f));
  only[3][0] = 1.0f;
  quiet.Run(only, {70});
  // 0.59375 is kOutputGain / 2: the LFE impulse reaches each ear at half the output gain.
  EXPECT_FLOAT_EQ(only[0][0], 0.59375f);
  EXPECT_FLOAT_EQ(only[1][0], 0.59375f);
  v.Run(ch, {70});
  // The LFE channel's own buffer comes out unchanged.
  EXPECT_EQ(ch[3], lfe);
  // Outputs 2 and 4 to 7 are cleared across the whole block, even though their inputs held 0.5.
  for (ULONG c : {2u, 4u, 5u, 6u, 7u})
    for (float s : ch[c]) ASSERT_EQ(s, 0.0f) << "channel " << c;
}

TEST(HrtfVirtualizer, DistanceGainIsLinearUpToItsCap) {
  struct Case {
    float distance, gain;
  } const cases[] = {{30, 1.0f}, {15, 2.0f}, {3, 6461 / 1024.0f}, {0, 6461 / 1024.0f}, {60, 0.5f}};
  const HrtfFilterRecord* r = HrtfFilterRecordFor(48000, 0);
  for (const Case& c : cases) {
    Virtualizer v;
    v->SetChannelDirection(0, -30.0f, 0.5f, c.distance);
    // Channel 0 at azimuth -30 is a left source, so ear 0 takes tapsB, whose delay is 0.
    ExpectResponse(v.Impulse(0)[0], r->tapsB, 0, c.gain);
  }
  Virtualizer v;
  // A negative distance is refused and the gain is left at its default of 1.0.
  v->SetChannelDirection(0, -30.0f, 0.5f, -5.0f);  // refused: the gain stays 1.0
  ExpectResponse(v.Impulse(0)[0], r->tapsB, 0, 1.0f);
}

TEST(HrtfVirtualizer, DirectionsQuantiseToTheGridAndPickTheEarsBySide) {
  struct Case {
    float azimuth, elevation;
    LONG qa, qe;
  } const cases[] = {{-30, 0.5f, -30, 0}, {1.4f, 2.9f, 0, 0}, {1.6f, 3.1f, 3, 6}, {-179, 0, 180, 0},
                     {44, 40, 42, 42}, {44, 70, 48, 72}, {100, 88, 0, 90}, {-2, -3.1f, -3, -6}};
  for (const Case& c : cases) {
    LONG qa = 0, qe = 0;
    QuantizeDirection(c.azimuth, c.elevation, &qa, &qe);
    EXPECT_EQ(qa, c.qa) << c.azimuth << "/" << c.elevation;
    EXPECT_EQ(qe, c.qe) << c.azimuth << "/" << c.elevation;
  }
  HrtfEarFilters f;
  // Rate 32000 has no tables and channel 8 has no record, so both lookups fail.
  EXPECT_FALSE(HrtfFilterLookup(0, 32000, 0, 0, &f));
  EXPECT_FALSE(HrtfFilterLookup(8, 48000, 0, 0, &f));
  ASSERT_TRUE(HrtfFilterLookup(1, 48000, -90, 0, &f));  // a right channel moved to the left
  // Right channel 1 moved to -90 degrees is filtered as a left source, so ear 0 gets its record's
  // tapsB.
  EXPECT_EQ(f.taps[0], HrtfFilterRecordFor(48000, 1)->tapsB);
}

TEST(HrtfVirtualizer, RatesWithoutTablesKeepTheFiltersTheyHave) {
  // 96000 has no tables, so the filters are the zeros left by Allocate and the output is silent.
  Virtualizer silent(96000);
  const Channels none = silent.Impulse(1);
  for (float s : none[0]) ASSERT_EQ(s, 0.0f);  // zero filters right after Allocate
  Virtualizer v(48000);
  // Switching to 32000, which has no tables, keeps the 48000 filters already loaded.
  v->SetSampleRate(32000);
  const HrtfFilterRecord* r = HrtfFilterRecordFor(48000, 1);
  ExpectResponse(v.Impulse(1)[0], r->tapsA, r->delayA, 1.0f);
}

TEST(HrtfVirtualizer, ChunkingAndResetLeaveTheOutputAsOneLongRun) {
  // A deterministic sine on every channel, at a frequency that differs per channel, so all eight
  // paths carry signal.
  auto programme = [] {
    Channels ch(8, std::vector<float>(300));
    for (ULONG c = 0; c < 8; ++c)
      for (ULONG i = 0; i < 300; ++i) ch[c][i] = std::sin(0.05f * (c + 1) * i);
    return ch;
  };
  Channels whole = programme();
  Virtualizer a;
  a.Run(whole, {300});
  for (const std::vector<ULONG>& pieces : {std::vector<ULONG>{64, 36}, {1, 17, 64, 5}, {100}}) {
    Channels cut = programme();
    Virtualizer b;
    for (ULONG done = 0, k = 0; done < 300; ++k) {
      const ULONG n = std::min(pieces[k % pieces.size()], 300 - done);
      std::vector<float*> p;
      for (auto& c : cut) p.push_back(c.data() + done);
      b->Process(p.data(), nullptr, n);
      b->Reset();  // keeps the histories
      done += n;
    }
    // The chunked output must match the single 300-frame run bit for bit.
    EXPECT_EQ(cut, whole);
  }
}

TEST(HrtfVirtualizer, AllocateFailsWithoutEitherBlockAndProcessThenDoesNothing) {
  // Each tag is failed in turn. Faults are cleared right after construction, so only Allocate sees
  // them and the later Impulse runs normally.
  for (ULONG tag : {kTagHrtf, kTagRp3d}) {
    platform::FailPoolTag(tag);
    Virtualizer v;
    platform::ClearFaults();
    EXPECT_FALSE(v.Allocated()) << platform::TagText(tag);
    const Channels out = v.Impulse(0);
    // With the kTagHrtf block missing, Process leaves the buffers untouched, so channel 0's
    // impulse is still in output 0. For kTagRp3d only the failed Allocate is checked.
    if (tag == kTagHrtf) {
      EXPECT_EQ(out[0][0], 1.0f);
    }
  }
}

}  // namespace
