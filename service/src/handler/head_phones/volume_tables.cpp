/*
 * Builds the tables that map the 0..100 steps clients use to the dB levels of the SDK's volume
 * property, plus a map from speaker-shift distance to step. Writing, step_to_level picks a table
 * by product ID and endpoint kind and indexes it by the step. Reading, level_to_step picks a table
 * the same way, and step_in_table rounds the level to 0.1 dB and returns the index of the first
 * entry that matches it. Every lookup shares one table object, which is built on first use and
 * never changed afterwards.
 */
#include "handler/head_phones/volume_tables.h"

#include <cmath>

namespace korvelServe::handler::head_phones {
namespace {

constexpr std::int32_t kProTamsin = 0x10BB;
constexpr std::int32_t kTamsin = 0x10BD;
constexpr std::uint8_t kSpeaker = 1;
constexpr std::uint8_t kMicrophone = 2;
constexpr float kMatchTolerance = 1.1920929e-7f;  // 2^-23

// Entry i of each level table is the dB level of step i. The braced lists must hold exactly 101
// values: a shorter list would leave the last entries at 0.0f, and a longer one would not compile.
VolumeDbTables build_tables() {
  VolumeDbTables tables;
  // distance: step
  tables.distance_steps = {
      {50, -13}, {49, -12}, {48, -12}, {47, -12}, {46, -11}, {45, -11}, {44, -11}, {43, -10},
      {42, -10}, {41, -9},  {40, -9},  {39, -8},  {38, -8},  {37, -8},  {36, -7},  {35, -7},
      {34, -6},  {33, -6},  {32, -5},  {31, -5},  {30, -4},  {29, -3},  {28, -3},  {27, -2},
      {26, -2},  {25, -1},  {24, 0},   {23, 1},   {22, 1},   {21, 2},   {20, 3},   {19, 4},
  };
  // One row per ten steps; the last entry is step 100.
  tables.default_levels = {
      -28.375f, -27.6f, -26.9f, -26.2f, -25.6f, -24.9f, -24.3f, -23.8f, -23.2f, -22.7f,       -22.1f, -21.6f, -21.1f,
      -20.7f,   -20.2f, -19.8f, -19.3f, -18.9f, -18.5f, -18.1f, -17.7f, -17.3f, -17.0f,       -16.6f, -16.3f, -15.9f,
      -15.6f,   -15.3f, -14.9f, -14.6f, -14.3f, -14.0f, -13.7f, -13.4f, -13.1f, -12.9f,       -12.6f, -12.3f, -12.0f,
      -11.8f,   -11.5f, -11.3f, -11.0f, -10.8f, -10.5f, -10.3f, -10.0f, -9.8f,  -9.6f,        -9.4f,  -9.2f,  -9.0f,
      -8.7f,    -8.5f,  -8.3f,  -8.1f,  -7.9f,  -7.7f,  -7.5f,  -7.3f,  -7.1f,  -6.9f,        -6.8f,  -6.6f,  -6.4f,
      -6.2f,    -6.0f,  -5.8f,  -5.7f,  -5.5f,  -5.3f,  -5.2f,  -5.0f,  -4.8f,  -4.7f,        -4.5f,  -4.3f,  -4.2f,
      -4.0f,    -3.9f,  -3.7f,  -3.6f,  -3.4f,  -3.3f,  -3.1f,  -3.0f,  -2.8f,  -2.7f,        -2.5f,  -2.4f,  -2.3f,
      -2.1f,    -2.0f,  -1.9f,  -1.7f,  -1.6f,  -1.5f,  -1.3f,  -1.2f,  -1.1f,  -0.94140625f,
  };
  // Only this table rises above 0 dB. Step 41 is 0.0 and step 100 is 23.0.
  tables.tamsin_mic_levels = {
      -12.0f, -11.6f, -11.1f, -10.7f, -10.3f, -9.9f, -9.5f, -9.2f, -8.8f, -8.5f, -8.1f, -7.8f, -7.4f, -7.1f, -6.8f,
      -6.5f,  -6.2f,  -5.9f,  -5.6f,  -5.3f,  -5.0f, -4.7f, -4.5f, -4.2f, -3.9f, -3.7f, -3.4f, -3.2f, -2.9f, -2.7f,
      -2.4f,  -2.2f,  -2.0f,  -1.7f,  -1.5f,  -1.3f, -1.1f, -0.9f, -0.7f, -0.4f, -0.2f, 0.0f,  0.2f,  0.4f,  0.6f,
      0.8f,   1.0f,   1.2f,   1.4f,   1.7f,   1.9f,  2.1f,  2.4f,  2.6f,  2.8f,  3.1f,  3.3f,  3.6f,  3.8f,  4.1f,
      4.4f,   4.6f,   4.9f,   5.2f,   5.5f,   5.8f,  6.1f,  6.4f,  6.7f,  7.0f,  7.3f,  7.6f,  8.0f,  8.3f,  8.7f,
      9.0f,   9.4f,   9.8f,   10.2f,  10.6f,  11.0f, 11.4f, 11.8f, 12.3f, 12.7f, 13.2f, 13.7f, 14.2f, 14.7f, 15.3f,
      15.8f,  16.4f,  17.0f,  17.7f,  18.3f,  19.0f, 19.7f, 20.5f, 21.3f, 22.1f, 23.0f,
  };
  // The top entry, 0.0, is a multiple of 0.1 dB, so in this table the rounded search already finds
  // step 100.
  tables.tamsin_speaker_levels = {
      -37.0f, -35.5f, -34.1f, -32.9f, -31.7f, -30.6f, -29.6f, -28.7f, -27.8f, -27.0f, -26.2f, -25.4f, -24.7f,
      -24.0f, -23.3f, -22.7f, -22.1f, -21.5f, -21.0f, -20.4f, -19.9f, -19.4f, -18.9f, -18.4f, -18.0f, -17.5f,
      -17.1f, -16.7f, -16.3f, -15.9f, -15.5f, -15.1f, -14.7f, -14.4f, -14.0f, -13.7f, -13.3f, -13.0f, -12.7f,
      -12.4f, -12.0f, -11.7f, -11.4f, -11.2f, -10.9f, -10.6f, -10.3f, -10.0f, -9.8f,  -9.5f,  -9.3f,  -9.0f,
      -8.8f,  -8.5f,  -8.3f,  -8.0f,  -7.8f,  -7.6f,  -7.3f,  -7.1f,  -6.9f,  -6.7f,  -6.5f,  -6.3f,  -6.1f,
      -5.8f,  -5.6f,  -5.4f,  -5.2f,  -5.1f,  -4.9f,  -4.7f,  -4.5f,  -4.3f,  -4.1f,  -3.9f,  -3.8f,  -3.6f,
      -3.4f,  -3.2f,  -3.1f,  -2.9f,  -2.7f,  -2.6f,  -2.4f,  -2.2f,  -2.1f,  -1.9f,  -1.8f,  -1.6f,  -1.5f,
      -1.3f,  -1.2f,  -1.0f,  -0.9f,  -0.7f,  -0.6f,  -0.4f,  -0.3f,  -0.1f,  0.0f,
  };
  return tables;
}

// An entry matches only when it lies strictly within the tolerance of the level. From 1 dB in
// magnitude up, one float step is at least the tolerance, so there only an exact match counts.
bool matches(float entry, float level) { return std::fabs(entry - level) < kMatchTolerance; }

}  // namespace

const VolumeDbTables& volume_db_table() {
  // The language runs this initialization once, even under concurrent first callers, and every
  // later call returns the same object.
  static const VolumeDbTables tables = build_tables();
  return tables;
}

float step_to_level(std::optional<std::int32_t> pid, std::uint8_t kind, std::int32_t step) {
  const auto& tables = volume_db_table();
  const LevelTable* table = &tables.default_levels;
  // Only kTamsin has its own tables; any other product ID, or none, writes from default_levels. A
  // kind other than kMicrophone takes the speaker table.
  if (pid == kTamsin) table = kind == kMicrophone ? &tables.tamsin_mic_levels : &tables.tamsin_speaker_levels;
  // The step indexes the table unchecked, so it must already be within 0..100; set_property clamps
  // it before the call.
  return (*table)[static_cast<std::size_t>(step)];
}

std::int32_t level_to_step(std::optional<std::int32_t> pid, std::uint8_t kind, float level) {
  const auto& tables = volume_db_table();
  // When reading back, kProTamsin uses default_levels whatever the kind. Under kTamsin, any kind
  // other than kSpeaker takes the mic table.
  if (pid == kProTamsin) return step_in_table(tables.default_levels, level);
  if (pid == kTamsin)
    return step_in_table(kind == kSpeaker ? tables.tamsin_speaker_levels : tables.tamsin_mic_levels, level);
  return 0;
}

const LevelTable* info_table(std::int32_t pid, bool microphone) {
  const auto& tables = volume_db_table();
  // For kProTamsin the microphone flag is ignored. A null return tells the caller there is no
  // table to read a step in.
  if (pid == kProTamsin) return &tables.default_levels;
  if (pid == kTamsin) return microphone ? &tables.tamsin_mic_levels : &tables.tamsin_speaker_levels;
  return nullptr;
}

std::int32_t step_in_table(const LevelTable& table, float level) {
  // Example: a read level of -9.43 becomes std::round(-94.3) = -94, then -9.4. That matches entry
  // 49 of default_levels, so the answer is step 49.
  const float rounded = std::round(level * 10.0f) / 10.0f;
  for (std::size_t i = 0; i < table.size(); ++i)
    if (matches(table[i], rounded)) return static_cast<std::int32_t>(i);
  // The top entry need not be a multiple of 0.1 dB, yet writing step 100 sends exactly it:
  // reading that level back must give 100. (The bottom entry would answer 0 either way.)
  if (matches(table.back(), level)) return static_cast<std::int32_t>(table.size() - 1);
  // A level that matches no entry, neither rounded nor against the top entry, answers 0, the same
  // as step 0.
  return 0;
}

std::optional<std::int32_t> distance_step(std::int32_t distance) {
  const auto& steps = volume_db_table().distance_steps;
  // The keys run from 19 to 50 without a gap, so a distance outside that range gives nullopt.
  // Neighbouring distances may share a step: 47 through 49 all give -12.
  if (const auto found = steps.find(distance); found != steps.end()) return found->second;
  return std::nullopt;
}

}  // namespace korvelServe::handler::head_phones
