// The 7J17 descriptor rewrite on the example device's 509-byte layout: which blocks each set of
// switches keeps, how the mixer, the feature unit behind it, the recording terminal and the
// selector are rebuilt, both total lengths, and the refusals that leave the descriptor as it was.
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "chips/7j17/Chip7J17Configuration.h"
#include "common/PoolTag.h"
#include "uac1/Uac1HalFixture.h"
#include <testing/platform.h>

namespace {

using S = Chip7J17Switches;

// Source offsets of the blocks the rewrite rebuilds or patches rather than copies; each is also a
// key of kBlocks, so the walk below reaches its case in layout order.
constexpr ULONG kMixer = 0x48;
constexpr ULONG kFeature = 0x61;
constexpr ULONG kRecording = 0x87;
constexpr ULONG kSelector = 0x90;
// Only the first 24 bytes of this block are expected to match the source; bytes 24 to 26 must read
// back as a fixed triple.
constexpr ULONG kLastAlternate = 0x19B;

// source offset -> length of every block of the layout
const std::map<ULONG, ULONG> kBlocks = {
    {0x00, 28}, {0x1C, 12}, {0x28, 12}, {0x34, 10}, {0x3E, 10},  {0x48, 25},  {0x61, 16},  {0x71, 9},
    {0x7A, 13}, {0x87, 9},  {0x90, 10}, {0x9A, 12}, {0xA6, 10},  {0xB0, 10},  {0xBA, 12},  {0xC6, 10},
    {0xD0, 10}, {0xDA, 9},  {0xE3, 46}, {0x111, 46}, {0x13F, 46}, {0x16D, 46}, {0x19B, 43}, {0x1C6, 55},
};

// Each case gives the expected shape of the output; every field is compared against the rewritten
// bytes, and nothing is taken from the source except the blocks that are copied.
struct RewriteCase {
  const char* What;
  S Switches;
  std::vector<ULONG> Dropped;  // source offsets left out
  // Read from bytes 7 to 9 of the block at 0x1C, which the rewrite patches even when that block is
  // otherwise kept.
  UCHAR InputChannels;
  USHORT InputConfig;
  std::vector<UCHAR> MixerPins;  // empty: no mixer
  UCHAR MixerChannels;
  UCHAR MixerLength;
  UCHAR FeatureLength;
  UCHAR FeatureSource;
  std::vector<UCHAR> SelectorInputs;  // empty: no selector
  UCHAR RecordingSource;              // 0: no recording terminal
  USHORT HeaderTotal;
  USHORT ConfigurationTotal;
};

// Each call reads a fresh copy of the example device, so a case never sees bytes another case
// rewrote.
std::vector<uint8_t> ExampleConfiguration() {
  return uac1test::ExampleDeviceFile("chip-7j17-headset.json").configurationDescriptor;
}

// Reads a little-endian 16-bit field, as USB descriptors store them.
USHORT U16(const std::vector<uint8_t>& bytes, size_t at) { return USHORT(bytes[at] | bytes[at + 1] << 8); }

// Used both as a parameterised case and as the switches for two of the refusals, where the
// switches alone would not make the rewrite fail.
constexpr S kDefaults = {.DisableStereoMixRecUnit = 1, .SupportHPOut = 1, .SupportSpdifOut = 1};

// Fields are positional, in the order of RewriteCase. For the defaults, 0x7A (13 bytes) and 0xC6
// (10 bytes) are dropped, and the selector shrinks from 10 to 9 bytes with one input fewer. That
// gives 509 - 24 = 485 for the configuration total and 200 - 24 = 176 for the header total.
const RewriteCase kCases[] = {
    {"an unlisted device at the revision: only 8-channel output off",
     {.DisableStereoMixRecUnit = 1, .SupportHPOut = 1, .SupportSpdifOut = 1, .Disable8ChOutSupported = 1},
     {0x7A, 0xC6, 0xE3}, 6, 0x003F, {1, 9, 11}, 6, 21, 14, 12, {8, 15, 16}, 10, 170, 433},
    {"the mic terminal off takes its units and the stereo mix with it",
     {.DisableMicInTerminal = 1, .SupportHPOut = 1, .SupportSpdifOut = 1},
     {0x28, 0x34, 0x3E, 0x7A, 0xC6}, 8, 0x063F, {1, 11}, 8, 22, 16, 12, {15, 16}, 10, 140, 449},
    {"all three input terminals off: nothing records",
     {.DisableMicInTerminal = 1, .DisableLineInTerminal = 1, .DisableSpdifInTerminal = 1},
     {0x28, 0x34, 0x3E, 0x48, 0x7A, 0x87, 0x90, 0x9A, 0xA6, 0xB0, 0xBA, 0xC6, 0xD0, 0x1C6}, 8, 0x063F, {}, 0, 0, 16,
     1, {}, 0, 47, 301},
    {"only the line recording unit left: no selector, the terminal takes unit 15",
     {.DisableSpdifInTerminal = 1, .DisableMicInRecUnit = 1, .DisableStereoMixRecUnit = 1},
     {0x34, 0x7A, 0x90, 0xBA, 0xC6, 0xD0}, 8, 0x063F, {1, 9, 11}, 8, 25, 16, 12, {}, 15, 135, 444},
    {"the defaults: the stereo-mix recording unit and its source are dropped", kDefaults, {0x7A, 0xC6}, 8, 0x063F,
     {1, 9, 11}, 8, 25, 16, 12, {8, 15, 16}, 10, 176, 485},
    {"nothing disabled keeps every block", {}, {}, 8, 0x063F, {1, 9, 11}, 8, 25, 16, 12, {8, 15, 16, 2}, 10, 200, 509},
    {"both loopback units off: no mixer, the feature unit plays the stream itself",
     {.DisableMicInAAUnit = 1, .DisableLineInAAUnit = 1},
     {0x3E, 0x48, 0x7A, 0xB0, 0xC6}, 8, 0x063F, {}, 0, 0, 16, 1, {8, 15, 16}, 10, 131, 440},
    {"2- and 4-channel output off", {.Disable2ChOutSupported = 1, .Disable4ChOutSupported = 1}, {0x111, 0x13F}, 8,
     0x063F, {1, 9, 11}, 8, 25, 16, 12, {8, 15, 16, 2}, 10, 200, 417},
    {"6-channel output off", {.Disable6ChOutSupported = 1}, {0x16D}, 8, 0x063F, {1, 9, 11}, 8, 25, 16, 12,
     {8, 15, 16, 2}, 10, 200, 463},
};

// Makes gtest name each parameter by its What text instead of dumping the struct's bytes.
void PrintTo(const RewriteCase& c, std::ostream* out) { *out << c.What; }

class Chip7J17Rewrite : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(Chip7J17Rewrite, KeepsAndRebuildsTheBlocksItsSwitchesLeave) {
  const RewriteCase& c = GetParam();
  const std::vector<uint8_t> source = ExampleConfiguration();
  ASSERT_EQ(source.size(), kChip7J17ConfigurationBytes);
  std::vector<uint8_t> out = source;
  S switches = c.Switches;
  // The rewrite works in place and takes the switches by pointer, because it may set further
  // switches in them; the second test checks that.
  ASSERT_EQ(Rewrite7J17Configuration(out.data(), ULONG(out.size()), &switches), STATUS_SUCCESS);

  // Bytes 2 and 3 hold the configuration descriptor's total length in the USB layout.
  EXPECT_EQ(U16(out, 2), c.ConfigurationTotal);
  EXPECT_EQ(U16(out, 23), c.HeaderTotal);
  size_t at = 0;
  // kBlocks is ordered by source offset, so kept blocks are expected to appear packed back to back
  // in that order, with `at` tracking where the next one must start.
  for (const auto& [offset, length] : kBlocks) {
    SCOPED_TRACE(testing::Message() << "block 0x" << std::hex << offset);
    if (std::find(c.Dropped.begin(), c.Dropped.end(), offset) != c.Dropped.end()) continue;
    // Stops the walk once the expected total is used up, instead of comparing bytes past the
    // rewritten length.
    ASSERT_LT(at, c.ConfigurationTotal);
    const uint8_t* block = out.data() + at;
    const uint8_t* original = source.data() + offset;
    // Copied blocks advance by their source length. Rebuilt blocks advance by their own length
    // byte, because they may shrink.
    size_t written = length;
    switch (offset) {
      case 0x00:
        // Bytes 0 to 3 and 23 onward are left out, since they include the two totals the rewrite
        // changes.
        EXPECT_TRUE(std::equal(block + 4, block + 23, original + 4));
        break;
      case 0x1C:
        EXPECT_EQ(block[7], c.InputChannels);
        EXPECT_EQ(USHORT(block[8] | block[9] << 8), c.InputConfig);
        break;
      case kMixer: {
        written = block[0];
        ASSERT_FALSE(c.MixerPins.empty());
        EXPECT_EQ(block[0], c.MixerLength);
        EXPECT_EQ(block[3], original[3]);
        EXPECT_EQ(std::vector<UCHAR>(block + 5, block + 5 + block[4]), c.MixerPins);
        const uint8_t* after = block + 5 + block[4];
        EXPECT_EQ(after[0], c.MixerChannels);
        // The mixer's channel config is expected to follow its channel count, 6 or 8, matching the
        // values the input block at 0x1C carries in the cases.
        EXPECT_EQ(USHORT(after[1] | after[2] << 8), c.MixerChannels == 6 ? 0x003F : 0x063F);
        // Whatever follows the channel config, up to the block's new length, must be zero.
        EXPECT_TRUE(std::all_of(after + 3, block + written, [](uint8_t b) { return b == 0; }));
        break;
      }
      case kFeature:
        written = block[0];
        EXPECT_EQ(block[0], c.FeatureLength);
        EXPECT_EQ(block[4], c.FeatureSource);
        // The final byte is excluded, and the bytes in between must match the source. A shorter
        // block (14 instead of 16) therefore compares fewer bytes.
        EXPECT_TRUE(std::equal(block + 5, block + written - 1, original + 5));
        break;
      case kRecording:
        EXPECT_EQ(block[7], c.RecordingSource);
        break;
      case kSelector:
        written = block[0];
        ASSERT_FALSE(c.SelectorInputs.empty());
        // A selector with n inputs is 6 + n bytes long. With all four inputs that is 10, the
        // source length.
        EXPECT_EQ(block[0], 6 + c.SelectorInputs.size());
        EXPECT_EQ(std::vector<UCHAR>(block + 5, block + 5 + block[4]), c.SelectorInputs);
        break;
      case kLastAlternate:
        EXPECT_EQ(std::vector<UCHAR>(block + 24, block + 27), (std::vector<UCHAR>{0x00, 0x77, 0x01}));
        EXPECT_TRUE(std::equal(block, block + 24, original));
        break;
      default:
        EXPECT_TRUE(std::equal(block, block + length, original));
        break;
    }
    at += written;
  }
  // The kept blocks must fill the new total exactly, with no trailing bytes.
  EXPECT_EQ(at, c.ConfigurationTotal);
}

INSTANTIATE_TEST_SUITE_P(Switches, Chip7J17Rewrite, ::testing::ValuesIn(kCases));

// The switches that imply others are settled before the blocks are chosen, so the HAL's own
// copy agrees with what the parsers see.
TEST(Chip7J17RewriteSwitches, DisabledTerminalsAndLoopbackUnitsTakeTheirDependentUnits) {
  std::vector<uint8_t> out = ExampleConfiguration();
  S lineOff = {.DisableLineInTerminal = 1};
  // Turning off only the line terminal must also turn off its loopback unit, its recording unit
  // and the stereo-mix recording unit, but leave the mic loopback alone.
  ASSERT_EQ(Rewrite7J17Configuration(out.data(), ULONG(out.size()), &lineOff), STATUS_SUCCESS);
  EXPECT_EQ(lineOff.DisableLineInAAUnit, 1);
  EXPECT_EQ(lineOff.DisableLineInRecUnit, 1);
  EXPECT_EQ(lineOff.DisableStereoMixRecUnit, 1);
  EXPECT_EQ(lineOff.DisableMicInAAUnit, 0);

  out = ExampleConfiguration();
  S micLoopbackOff = {.DisableMicInAAUnit = 1};
  // Turning off the mic loopback unit takes the stereo mix with it, yet the mic recording unit
  // stays on.
  ASSERT_EQ(Rewrite7J17Configuration(out.data(), ULONG(out.size()), &micLoopbackOff), STATUS_SUCCESS);
  EXPECT_EQ(micLoopbackOff.DisableStereoMixRecUnit, 1);
  EXPECT_EQ(micLoopbackOff.DisableMicInRecUnit, 0);
}

TEST(Chip7J17RewriteSwitches, RefusalsLeaveTheDescriptorAsItWas) {
  // Clears earlier pool usage and faults, so the final outstanding-pool check sees only this
  // test's allocations.
  platform::ResetState();
  const std::vector<uint8_t> source = ExampleConfiguration();
  struct Refusal {
    const char* What;
    S Switches;
    ULONG Received;
    bool PoolFails;
  };
  const Refusal refusals[] = {
      {"6- and 8-channel output both off", {.Disable6ChOutSupported = 1, .Disable8ChOutSupported = 1}, 509, false},
      {"a descriptor shorter than the layout", kDefaults, 508, false},
      {"no work buffer", kDefaults, 509, true},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.What);
    std::vector<uint8_t> out = source;
    S switches = r.Switches;
    // Makes allocations under the chip's pool tag fail, which denies the rewrite its work buffer.
    if (r.PoolFails) platform::FailPoolTag(kTagChip7J17);
    // For the short case the buffer still holds 509 bytes; only the length passed in is 508.
    EXPECT_EQ(Rewrite7J17Configuration(out.data(), r.Received, &switches), STATUS_UNSUCCESSFUL);
    // Cleared before the comparison, so a failing check cannot leave the fault armed for the next
    // refusal.
    platform::ClearFaults();
    EXPECT_EQ(out, source);
  }
  // Every refusal, including the one whose allocation failed, must free whatever it took from the
  // pool.
  EXPECT_TRUE(platform::OutstandingPool().empty());
}

}  // namespace
