// The surround engine's binaural room responses. Each (mode code, preset) pair names an early
// table (10 filters of 1024 taps: five sources to two ears) and a late table (two ears, 3072
// to 7168 taps); the room-size stage has a same-side (D) and cross-side (X) pair of 256 taps
// per size. The responses are synthesised from the parameters of these rows by a fixed rule
// (direct path with interaural delay and level, sparse early reflections, a decaying
// decorrelated tail), tap by tap, so a partition of any filter can be had without storing it.
#pragma once

#include <wdm.h>

constexpr ULONG kSurroundSources = 5;
constexpr ULONG kSurroundEarlyFilters = 2 * kSurroundSources;
constexpr ULONG kSurroundEarlyTaps = 1024;
constexpr ULONG kSurroundMaxLateTaps = 7168;
constexpr ULONG kSurroundSizeTaps = 256;

struct SurroundLateTable {
  ULONG taps;       // 3072, 5120, 6144 or 7168
  float level;      // tail level at its start
  float decayTaps;  // 1/e decay of the tail
  ULONG seed;
};

struct SurroundEarlyTable {
  ULONG modeCode;         // 1, 2 or 3
  ULONG preset;           // 24, 25, 29, 30, 31, 34, 35, 39, 40
  float reflectionLevel;  // early reflections relative to the direct path
  float reflectionDecayTaps;
  ULONG seed;
  const SurroundLateTable* late;
};

// The tables of a (mode code, preset) pair; null for a pair that has none.
const SurroundEarlyTable* FindSurroundTables(ULONG modeCode, ULONG preset);

// count taps of early filter (0..9), or of the late ear (0, 1), from tap first on.
void SurroundEarlyTaps(const SurroundEarlyTable& table, ULONG filter, ULONG first, ULONG count, float* taps);
void SurroundLateTaps(const SurroundLateTable& table, ULONG ear, ULONG first, ULONG count, float* taps);

// Sizes 5, 10, 15, 20 and 30: D and X of kSurroundSizeTaps taps each; false for other sizes.
bool SurroundSizeTaps(ULONG size, float* same, float* cross);
