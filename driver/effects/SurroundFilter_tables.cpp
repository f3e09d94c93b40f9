#include "effects/SurroundFilter_tables.h"

#include <cmath>

namespace {

// Late tables: taps, level, decay in taps, seed.
constexpr SurroundLateTable kLateA1 = {3072, 0.020f, 900.0f, 0xA1};
constexpr SurroundLateTable kLateB1 = {3072, 0.022f, 1000.0f, 0xB1};
constexpr SurroundLateTable kLateA2 = {3072, 0.024f, 1100.0f, 0xA2};
constexpr SurroundLateTable kLateB2 = {5120, 0.024f, 1700.0f, 0xB2};
constexpr SurroundLateTable kLateA3 = {7168, 0.026f, 2300.0f, 0xA3};
constexpr SurroundLateTable kLateB3 = {7168, 0.028f, 2600.0f, 0xB3};
constexpr SurroundLateTable kLate31Code1 = {6144, 0.018f, 1500.0f, 0x311};
constexpr SurroundLateTable kLate31Code2 = {6144, 0.021f, 1800.0f, 0x312};
constexpr SurroundLateTable kLate31Code3 = {6144, 0.025f, 2100.0f, 0x313};

// mode code, preset, reflection level, reflection decay in taps, seed, late table
constexpr SurroundEarlyTable kEarlyTables[] = {
    {1, 24, 0.10f, 260.0f, 0x124, &kLateA1},      {1, 29, 0.12f, 280.0f, 0x129, &kLateA1},
    {1, 34, 0.14f, 300.0f, 0x134, &kLateA1},      {1, 39, 0.16f, 320.0f, 0x139, &kLateA1},
    {1, 25, 0.11f, 270.0f, 0x125, &kLateB1},      {1, 30, 0.13f, 290.0f, 0x130, &kLateB1},
    {1, 35, 0.15f, 310.0f, 0x135, &kLateB1},      {1, 40, 0.17f, 330.0f, 0x140, &kLateB1},
    {1, 31, 0.12f, 300.0f, 0x131, &kLate31Code1}, {2, 24, 0.14f, 320.0f, 0x224, &kLateA2},
    {2, 29, 0.16f, 340.0f, 0x229, &kLateA2},      {2, 34, 0.18f, 360.0f, 0x234, &kLateA2},
    {2, 39, 0.20f, 380.0f, 0x239, &kLateA2},      {2, 25, 0.15f, 330.0f, 0x225, &kLateB2},
    {2, 30, 0.17f, 350.0f, 0x230, &kLateB2},      {2, 35, 0.19f, 370.0f, 0x235, &kLateB2},
    {2, 40, 0.21f, 390.0f, 0x240, &kLateB2},      {2, 31, 0.16f, 360.0f, 0x231, &kLate31Code2},
    {3, 24, 0.18f, 380.0f, 0x324, &kLateA3},      {3, 29, 0.20f, 400.0f, 0x329, &kLateA3},
    {3, 34, 0.22f, 420.0f, 0x334, &kLateA3},      {3, 39, 0.24f, 440.0f, 0x339, &kLateA3},
    {3, 25, 0.19f, 390.0f, 0x325, &kLateB3},      {3, 30, 0.21f, 410.0f, 0x330, &kLateB3},
    {3, 35, 0.23f, 430.0f, 0x335, &kLateB3},      {3, 40, 0.25f, 450.0f, 0x340, &kLateB3},
    {3, 31, 0.20f, 420.0f, 0x331, &kLate31Code3},
};

// The direct path of each early filter (source to ear): delay in taps and level. Sources:
// front left, front right, centre, left surround, right surround at -30, 30, 0, -110, 110
// degrees; ear 1 is the left ear.
struct DirectPath {
  ULONG delay;
  float level;
};
constexpr DirectPath kDirect[kSurroundEarlyFilters] = {
    {2, 1.00f},  {15, 0.62f},  // front left
    {15, 0.62f}, {2, 1.00f},   // front right
    {2, 0.80f},  {2, 0.80f},   // centre
    {2, 0.90f},  {27, 0.45f},  // left surround
    {27, 0.45f}, {2, 0.90f},   // right surround
};

// Same-side delay and level, cross-side delay and level of each room size.
struct SizeRow {
  ULONG size;
  ULONG sameDelay;
  float sameLevel;
  ULONG crossDelay;
  float crossLevel;
  float tailTaps;
};
constexpr SizeRow kSizes[] = {
    {5, 112, 0.92f, 117, 0.18f, 12.0f},  {10, 112, 0.90f, 118, 0.24f, 16.0f}, {15, 113, 0.88f, 120, 0.30f, 20.0f},
    {20, 113, 0.86f, 121, 0.36f, 24.0f}, {30, 114, 0.82f, 125, 0.44f, 30.0f},
};

constexpr float kTailLevel = 0.03f;
constexpr ULONG kFirstReflection = 24;

// Uniform in [-1, 1), a function of (seed, index) alone so any tap can be computed on its own.
float Noise(ULONG seed, ULONG index) {
  ULONG x = seed * 0x9E3779B9u ^ (index + 0x7F4A7C15u) * 0x85EBCA6Bu;
  x ^= x >> 15;
  x *= 0x2C1B3C6Du;
  x ^= x >> 12;
  x *= 0x297A2D39u;
  x ^= x >> 15;
  return static_cast<float>(x >> 8) * (1.0f / 8388608.0f) - 1.0f;
}

// The far ear hears the direct sound smeared over three taps (head shadow).
float DirectTap(const DirectPath& d, bool far, ULONG n) {
  if (!far) return n == d.delay ? d.level : 0.0f;
  if (n < d.delay || n > d.delay + 2) return 0.0f;
  return d.level * (n == d.delay + 1 ? 0.5f : 0.25f);
}

}  // namespace

const SurroundEarlyTable* FindSurroundTables(ULONG modeCode, ULONG preset) {
  for (const SurroundEarlyTable& t : kEarlyTables) {
    if (t.modeCode == modeCode && t.preset == preset) return &t;
  }
  return nullptr;
}

void SurroundEarlyTaps(const SurroundEarlyTable& table, ULONG filter, ULONG first, ULONG count, float* taps) {
  const DirectPath& direct = kDirect[filter % kSurroundEarlyFilters];
  const bool far = direct.delay > 2;
  const ULONG seed = table.seed * 16 + filter;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG n = first + i;
    float v = n < kSurroundEarlyTaps ? DirectTap(direct, far, n) : 0.0f;
    // Sparse reflections: about one tap in eight carries one.
    if (n >= kFirstReflection && n < kSurroundEarlyTaps &&
        (static_cast<ULONG>((Noise(seed, n) + 1.0f) * 64.0f) & 7) == 0)
      v += table.reflectionLevel * std::exp(-static_cast<float>(n) / table.reflectionDecayTaps) * Noise(seed + 1, n);
    taps[i] = v;
  }
}

void SurroundLateTaps(const SurroundLateTable& table, ULONG ear, ULONG first, ULONG count, float* taps) {
  const ULONG seed = table.seed * 4 + ear;
  for (ULONG i = 0; i < count; ++i) {
    const ULONG n = first + i;
    taps[i] = n < table.taps ? table.level * std::exp(-static_cast<float>(n) / table.decayTaps) * Noise(seed, n) : 0.0f;
  }
}

bool SurroundSizeTaps(ULONG size, float* same, float* cross) {
  for (const SizeRow& row : kSizes) {
    if (row.size != size) continue;
    for (ULONG n = 0; n < kSurroundSizeTaps; ++n) {
      const float tail =
          n > row.sameDelay ? kTailLevel * std::exp(-static_cast<float>(n - row.sameDelay) / row.tailTaps) : 0.0f;
      same[n] = (n == row.sameDelay ? row.sameLevel : 0.0f) + tail * Noise(row.size, n);
      cross[n] = (n == row.crossDelay ? row.crossLevel : 0.0f) + tail * Noise(row.size + 100, n);
    }
    return true;
  }
  return false;
}
