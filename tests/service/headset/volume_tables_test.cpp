// Conversions between client volume steps and SDK levels, and speaker-shift distance steps.
#include <gtest/gtest.h>

#include <optional>

#include "handler/head_phones/volume_tables.h"

namespace {

using namespace korvelServe::handler::head_phones;

// 0x10BC, used below, is neither of these products: it writes the same levels as kProTamsin, yet
// info_table returns null for it.
constexpr std::int32_t kProTamsin = 0x10BB;
constexpr std::int32_t kTamsin = 0x10BD;
// Kind 3 is neither value; the cases check what each direction of conversion does with it.
constexpr std::uint8_t kSpeaker = 1;
constexpr std::uint8_t kMicrophone = 2;

// Each table is pinned at step 50, and the kProTamsin speaker table at both ends: step 0 writes
// -28.375 and step 100 writes -0.94140625.
TEST(VolumeTables, StepsWriteTheLevelOfTheTableChosenByProductAndKind) {
  const struct { std::optional<std::int32_t> pid; std::uint8_t kind; std::int32_t step; float level; } cases[] = {
      {kTamsin, kMicrophone, 50, 1.9f},       {kTamsin, kSpeaker, 50, -9.3f},  {kTamsin, 3, 50, -9.3f},
      {kProTamsin, kMicrophone, 50, -9.2f},   {0x10BC, kSpeaker, 50, -9.2f},   {std::nullopt, kSpeaker, 50, -9.2f},
      {kProTamsin, kSpeaker, 100, -0.94140625f}, {kProTamsin, kSpeaker, 0, -28.375f}, {kTamsin, kMicrophone, 100, 23.0f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(step_to_level(c.pid, c.kind, c.step), c.level) << c.pid.value_or(-1) << " kind " << int(c.kind);
}

// The exact top level reads as 100 while -0.9 reads as 0, so rounding alone does not pick the
// step; levels outside a table, such as -40 or -28.4, read as 0.
TEST(VolumeTables, LevelsReadAsTheFirstStepOfTheirRoundedValue) {
  const struct { std::optional<std::int32_t> pid; std::uint8_t kind; float level; std::int32_t step; } cases[] = {
      {kTamsin, kSpeaker, -9.26f, 50},   {kTamsin, kMicrophone, 23.0f, 100}, {kTamsin, kMicrophone, 23.04f, 100},
      {kTamsin, kSpeaker, -10.0f, 47},   {kTamsin, kSpeaker, 0.0f, 100},     {kTamsin, 3, 0.0f, 41},
      {kProTamsin, kSpeaker, -0.9f, 0},  {kProTamsin, kSpeaker, -28.4f, 0},  {kTamsin, kSpeaker, -9.25f, 50},
      {kProTamsin, kSpeaker, -0.94140625f, 100},  // the exact top level reads back as 100
      // -9.25 rounds away from zero to -9.3, which the speaker table holds; -9.2 it does not.
      {kProTamsin, kSpeaker, -40.0f, 0}, {0x10BC, kSpeaker, -9.2f, 0},       {std::nullopt, kSpeaker, -9.2f, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(level_to_step(c.pid, c.kind, c.level), c.step) << c.level << " pid " << c.pid.value_or(-1);
}

// Because reading takes the first step with a value, this round trip over steps 0 to 100 also
// requires that no two steps of a table write the same level.
TEST(VolumeTables, EveryStepWrittenReadsBackAsItself) {
  for (const std::int32_t pid : {kProTamsin, kTamsin}) {
    for (const std::uint8_t kind : {kSpeaker, kMicrophone}) {
      for (std::int32_t step = 0; step <= 100; ++step) {
        EXPECT_EQ(level_to_step(pid, kind, step_to_level(pid, kind, step)), step) << pid << " " << int(kind);
      }
    }
  }
}

// The bool picks the microphone table for kTamsin only; kProTamsin gets default_levels either way.
TEST(VolumeTables, InfoReadsOnlyKnownHeadsetsInTheirTables) {
  const auto& tables = volume_db_table();
  EXPECT_EQ(info_table(kProTamsin, false), &tables.default_levels);
  EXPECT_EQ(info_table(kProTamsin, true), &tables.default_levels);
  EXPECT_EQ(info_table(kTamsin, false), &tables.tamsin_speaker_levels);
  EXPECT_EQ(info_table(kTamsin, true), &tables.tamsin_mic_levels);
  EXPECT_EQ(info_table(0x10BC, false), nullptr);
}

// Steps fall as the distance grows: 19 gives 4, 24 gives 0, 25 gives -1 and 50 gives -13.
TEST(VolumeTables, DistancesMapToStepsOnlyFrom19To50) {
  const struct { std::int32_t distance; std::optional<std::int32_t> step; } cases[] = {
      {19, 4}, {24, 0}, {25, -1}, {50, -13}, {18, std::nullopt}, {51, std::nullopt}, {-1, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(distance_step(c.distance), c.step) << c.distance;
}

}  // namespace
