#pragma once
// Steps 0..100 that clients see against the dB levels of the SDK's "VolumeLevel".
#include <array>
#include <cstdint>
#include <map>
#include <optional>

namespace korvelServe::handler::head_phones {

using LevelTable = std::array<float, 101>;

struct VolumeDbTables {
  std::map<std::int32_t, std::int32_t> distance_steps;  // speaker-shift distance -> level step
  LevelTable default_levels;
  LevelTable tamsin_mic_levels;
  LevelTable tamsin_speaker_levels;
};

const VolumeDbTables& volume_db_table();

// The level a step (already 0..100) writes, for the headset's product ID and endpoint kind.
float step_to_level(std::optional<std::int32_t> pid, std::uint8_t kind, std::int32_t step);

// The step a read level stands for; 0 for headsets without tables.
std::int32_t level_to_step(std::optional<std::int32_t> pid, std::uint8_t kind, float level);

// The table the info answer reads a speaker or microphone level in; none for other headsets.
const LevelTable* info_table(std::int32_t pid, bool microphone);

// The step of a level in one table: the level rounded to 0.1 dB, matched against the entries.
std::int32_t step_in_table(const LevelTable& table, float level);

// The "db" step of a speaker-shift distance; none for distances outside the map.
std::optional<std::int32_t> distance_step(std::int32_t distance);

}  // namespace korvelServe::handler::head_phones
