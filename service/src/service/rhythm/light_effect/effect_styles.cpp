/*
 * Turns one transformed audio block into one frame of key colours. spectrum_to_colors blacks out
 * the whole colour list, reduces the spectrum to low, middle and high magnitude sums, and hands
 * them to one drawing routine chosen by the style number, with flowing columns for style 0 and any
 * unknown style. Most routines paint through a Canvas that maps grid cells onto LED indices and
 * choose colours from a seven-hue palette by a hue fraction. Style 1 works from six logarithmic
 * band levels instead, and style 4 writes the first fifteen entries directly. Motion comes from
 * the animation time, and style 3 also asks the random callback for its centre.
 */
#include "service/rhythm/light_effect/effect_styles.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>

namespace korvelServe::service::rhythm::light_effect {
namespace {

using hid::RgbColor;

// Seven fixed hues; pick selects entry floor(7·hue) of the hue's fractional part, so hue 0.5 gives
// floor(3.5) = 3, pure green.
constexpr std::array<RgbColor, 7> kRainbowPalette{{
    {255, 0, 0},
    {255, 127, 0},
    {255, 255, 0},
    {0, 255, 0},
    {0, 255, 255},
    {0, 0, 255},
    {127, 0, 255},
}};
constexpr RgbColor kRed{255, 0, 0};
// At 48000 Hz this gives a bin width of about 5.86 Hz, so the first band, 20 to 100 Hz, covers
// bins 3 to 17.
constexpr float kBandBinDivisor = 8192.0f;  // the bands keep this bin width for both FFT sizes
constexpr std::array<std::pair<float, float>, 6> kBandEdgesHz{{
    {20, 100},
    {100, 300},
    {300, 800},
    {800, 2000},
    {2000, 6000},
    {6000, 20000},
}};

float clamp01(float x) { return std::min(std::max(x, 0.0f), 1.0f); }
// std::fmod keeps the sign, so a negative hue stays negative, and pick then clamps its index to
// entry 0.
float frac(float h) { return std::fmod(h, 1.0f); }

// Float to unsigned with saturation: negatives and NaN give 0.
std::uint64_t saturate(float x) {
  // Every comparison with NaN is false, so the negated test sends NaN to 0 together with zero and
  // negatives.
  if (!(x > 0.0f)) return 0;
  // The limit sits just below 2^64 (about 1.845e19), so every value that reaches the cast fits in
  // the type.
  if (x >= 1.8e19f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

RgbColor pick(float h) { return kRainbowPalette[saturate(std::floor(7.0f * frac(h))) % 7]; }

// low sums bins 1 up to a quarter of the spectrum, leaving bin 0 out; mid_sum sums the second
// quarter and high the upper half. mid and tre are mid_sum/8000 and high/10000 clamped to [0, 1].
struct Energies {
  float low = 0, mid_sum = 0, high = 0;
  float mid = 0, tre = 0;
};

// sqrt(re² + im²) rather than hypot: the magnitudes stay far from overflow, and hypot's
// care costs more than the rest of a frame.
float magnitude_sum(Spectrum spectrum, std::size_t first, std::size_t end) {
  float sum = 0;
  // The second bound lets callers pass an end past the spectrum, where the sum just stops at its
  // last bin; first ≥ end yields 0.
  for (std::size_t k = first; k < end && k < spectrum.size(); ++k) {
    const float re = spectrum[k].real(), im = spectrum[k].imag();
    sum += std::sqrt(re * re + im * im);
  }
  return sum;
}

Energies energies_of(Spectrum spectrum) {
  const std::size_t n = spectrum.size();
  const std::size_t quarter = n / 4, half = n / 2;
  Energies e;
  // For 8192 bins the three ranges are 1–2047, 2048–4095 and 4096–8191.
  e.low = magnitude_sum(spectrum, 1, quarter);
  e.mid_sum = magnitude_sum(spectrum, quarter, half);
  e.high = magnitude_sum(spectrum, half, n);
  e.mid = clamp01(e.mid_sum / 8000.0f);
  e.tre = clamp01(e.high / 10000.0f);
  return e;
}

// The colour list seen through the LED grid; cells outside a row or the list are skipped.
class Canvas {
 public:
  // Height comes from the number of map rows and width from the first row only; shorter rows are
  // handled by the per-row check in set. The map is held by reference, so it must outlive the
  // canvas.
  Canvas(std::span<RgbColor> colors, const hid::LedIndexMap& map)
      : colors_(colors), map_(map), rows_(map.size()), cols_(map.empty() ? 0 : map.front().size()) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t row_length(std::size_t r) const { return map_[r].size(); }

  void set(std::size_t r, std::size_t c, RgbColor color) {
    // Cells past a row's end, and map entries pointing beyond the colour list, are dropped
    // silently, so routines can draw rows 0 to 5 without checking the grid size.
    if (r >= rows_ || c >= map_[r].size()) return;
    const std::size_t index = map_[r][c];
    if (index < colors_.size()) colors_[index] = color;
  }

 private:
  std::span<RgbColor> colors_;
  const hid::LedIndexMap& map_;
  std::size_t rows_, cols_;
};

// The column wave shared by the flowing columns and the flames.
float column_noise(float c, float t, float mid) {
  const float s1 = std::sin(4.5f * c + 1.8f * t), c1 = std::cos(2.3f * c + 2.5f * t),
              s3 = std::sin(7.2f * c + 0.7f * t);
  // The three absolute waves add up to at most 1.3, and the mid factor scales that from half (mid
  // 0) to full (mid 1).
  return (0.6f * std::fabs(s1) + 0.4f * std::fabs(c1) + 0.3f * std::fabs(s3)) * (0.5f * mid + 0.5f);
}

float column_wave(float a, float n) {
  const float base =
      (0.5f * std::sin(1.2f * a + n) + 0.3f * std::cos(0.5f * n + 0.7f * a) + 0.2f * std::sin(0.3f * n + 1.8f * a)) *
          0.5f +
      0.5f;
  // The weights 0.5, 0.3 and 0.2 keep the base within [0, 1]; the 1.8 power flattens low values,
  // so a base of 0.5 becomes about 0.29.
  return std::pow(clamp01(base), 1.8f);
}

void flowing_columns(Canvas& canvas, const Energies& e, float t) {
  // Amplitude grows from 0 to 6 with the square root of low/6000; low 1500 gives sqrt 0.5, raised
  // to 1.2 about 0.435, so about 2.6.
  const float amplitude = 6.0f * std::pow(std::min(std::sqrt(e.low / 6000.0f), 1.0f), 1.2f);
  const float sp = 0.5f * e.tre + 1.0f;
  const float drift = (0.1f * e.tre + 0.15f) * t;
  for (std::size_t col = 0; col < canvas.cols(); ++col) {
    const auto c = static_cast<float>(col);
    const float w = column_wave(sp * t + 0.9f * c, column_noise(c, t, e.mid));
    // The height is capped at 5 so that 5 - j never wraps below row 0; even a zero wave lights the
    // bottom row, because j = 0 is always drawn.
    const std::size_t h =
        std::min<std::uint64_t>(saturate(std::ceil(std::min(std::max(w * amplitude * sp, 0.0f), 6.0f))), 5);
    for (std::size_t j = 0; j <= h; ++j) {
      canvas.set(5 - j, col, pick(0.05f * static_cast<float>(j) + c / 15.0f + drift + 0.1f * e.mid));
    }
  }
}

void level_bars(Canvas& canvas, Spectrum spectrum, std::uint32_t rate, float t) {
  const std::array<float, 6> b = band_energies(spectrum, rate);
  float sum = 0, peak = 0;
  for (float v : b) sum += v, peak = std::max(peak, v);
  const float thr = 0.06f * (sum / 6.0f);
  const float scale = std::max(peak, 0.1f);
  float level = 0;
  for (float v : b) level += v / scale;
  level /= 6.0f;
  // Example: all six bands at 2.0 give thr 0.12, scale 2 and level 1, so f = 0.88/0.88 = 1 and the
  // bar reaches h = 6.
  const float f = level > thr ? std::min((level - thr) / std::max(1.0f - thr, 0.1f), 1.0f) : 0.0f;
  std::size_t h = saturate(std::round(6.0f * f * f));
  // A small level still shows one row: f = 0.2 gives 6·0.04 = 0.24, which rounds to 0 and is
  // raised to 1.
  if (h == 0 && f > 0.05f) h = 1;
  const float hue_a = frac(0.05f * t), hue_b = frac(0.1f * t);
  const auto cols = static_cast<float>(canvas.cols());
  // Limiting the bar to six rows keeps 5 - i non-negative.
  const std::size_t bar = std::min({h, canvas.rows(), std::size_t{6}});
  for (std::size_t col = 0; col < canvas.cols(); ++col) {
    const float p = static_cast<float>(col) / cols;
    for (std::size_t i = 0; i < bar; ++i) {
      canvas.set(5 - i, col, pick(0.3f * static_cast<float>(i) / 6.0f + hue_b + p + 0.3f * f + hue_a));
    }
    // Row 6 - h, the top of a bar of height h, is repainted with the hue shifted by half the
    // palette as a cap; the range test keeps that row inside the grid.
    if (h > 0 && h <= 6 && 6 - h < canvas.rows()) canvas.set(6 - h, col, pick(frac(p + 0.5f) + 0.1f * t));
  }
  // The bottom row is always overwritten with a slow rainbow strip, so it stays lit even when h is
  // 0.
  if (canvas.rows() > 5) {
    for (std::size_t col = 0; col < canvas.cols(); ++col) {
      canvas.set(5, col, pick(static_cast<float>(col) / cols + 0.02f * t + hue_a));
    }
  }
}

void disc(Canvas& canvas, const Energies& e, float t) {
  // The centre is fixed at column 6, row 3; the radius grows to 6 cells as low reaches 12000, and
  // each row is scanned to its own length.
  const float radius = 6.0f * clamp01(e.low / 12000.0f);
  for (std::size_t r = 0; r < canvas.rows(); ++r) {
    for (std::size_t col = 0; col < canvas.row_length(r); ++col) {
      const float dx = static_cast<float>(col) - 6.0f, dy = static_cast<float>(r) - 3.0f;
      if (std::sqrt(dx * dx + dy * dy) < radius) canvas.set(r, col, pick(static_cast<float>(col) / 15.0f + 0.1f * t));
    }
  }
}

void burst(Canvas& canvas, const Energies& e, float t, const RandomIndex& random) {
  // An empty grid returns first, since the random range [0, 0) would hold no valid value.
  if (canvas.rows() == 0 || canvas.cols() == 0) return;
  const auto cx = static_cast<float>(random(0, canvas.cols()));
  const auto cy = static_cast<float>(random(0, canvas.rows()));
  // The radius is at most half the smaller grid side, reached at low 5000; a radius of 0 still
  // lights the centre cell because the test uses <=.
  const float radius =
      std::round(std::min(0.5f * static_cast<float>(canvas.cols()), 0.5f * static_cast<float>(canvas.rows())) *
                 std::min(std::max(e.low / 5000.0f, 0.0f), 1.0f));
  constexpr float kPi = std::numbers::pi_v<float>;
  for (std::size_t r = 0; r < canvas.rows(); ++r) {
    for (std::size_t col = 0; col < canvas.cols(); ++col) {
      const float dx = static_cast<float>(col) - cx, dy = static_cast<float>(r) - cy;
      if (std::sqrt(dx * dx + dy * dy) <= radius) {
        // atan2 + π spans [0, 2π], so the hue runs once around the palette per turn about the
        // centre and shifts with time.
        canvas.set(r, col, pick((std::atan2(dy, dx) + kPi) / (2.0f * kPi) + 0.5f * t));
      }
    }
  }
}

// Writes red levels 0 to 5 into the first fifteen colour entries without the canvas or LED map;
// the phase speed m grows from 0.5·t to 1.5·t with mid_sum.
void fifteen_levels(std::span<RgbColor> colors, const Energies& e, float t) {
  const float bass = clamp01(e.low / 10000.0f);
  const float m = t * (std::min(std::max(e.mid_sum / 8000.0f, 0.0f), 1.0f) + 0.5f);
  for (std::size_t k = 0; k < 15 && k < colors.size(); ++k) {
    const float wave = std::pow(0.5f * std::sin(0.7f * static_cast<float>(k) + m) + 0.5f, 1.5f);
    // Example: bass 1 and a wave of 1 give ceil(5) = 5, the top level.
    colors[k] = {static_cast<std::uint8_t>(std::min<std::uint64_t>(saturate(std::ceil(wave * 5.0f * bass)), 5)), 0, 0};
  }
}

void waves(Canvas& canvas, const Energies& e, float t) {
  const float bass = clamp01(e.low / 6000.0f);
  const float ph = (e.tre + 1.5f) * t;
  // offset shifts the whole palette by floor(7·mid) entries; mid 1 gives 7, which the modulo folds
  // back to 0.
  const std::uint64_t offset = saturate(std::floor(7.0f * e.mid)) % 7;
  for (std::size_t col = 0; col < canvas.cols(); ++col) {
    const auto c = static_cast<float>(col);
    // wave lies in [-0.125, 2.125], so with bass 1 the height 3·wave·bass can pass 6 and is
    // clamped.
    const float wave = (0.5f * std::cos(1.5f * c - 0.7f * ph) + std::sin((0.5f * bass + 0.8f) * c - ph)) * 0.75f + 1.0f;
    const float h = std::min(std::max(wave * 3.0f * bass, 0.0f), 6.0f);
    const RgbColor color = kRainbowPalette[(offset + saturate(std::floor(0.2f * c + 0.3f * t))) % 7];
    for (std::size_t k = 0; k < 6; ++k) {
      // Row k lights when h reaches 6 - k: h = 1 lights only row 5, and h = 6 lights rows 0 to 5.
      if (h >= static_cast<float>(6 - k)) canvas.set(k, col, color);
    }
  }
}

void flames(Canvas& canvas, const Energies& e, float t) {
  const float strength = std::min(std::sqrt(e.low / 4000.0f), 1.0f);
  const float amplitude = 8.0f * std::pow(strength, 1.2f);
  const float sp = 0.5f * e.tre + 1.0f;
  const float drift = (0.05f * e.tre + 0.1f) * t;
  const float bright = 0.4f * strength + 0.8f;
  const auto cols = static_cast<float>(canvas.cols());
  for (std::size_t col = 0; col < canvas.cols(); ++col) {
    const auto c = static_cast<float>(col);
    const float w = column_wave(sp * t - 0.9f * c, column_noise(c, t, e.mid));
    const float height = std::min(std::max(w * amplitude * sp, 0.0f), 6.0f);
    const std::uint64_t h = saturate(std::ceil(height));
    for (std::size_t r = 0; r < canvas.rows(); ++r) {
      // d counts up from the canvas's last row, unlike the other styles, which treat row 5 as the
      // bottom.
      const std::size_t d = canvas.rows() - 1 - r;
      if (d > h) continue;
      float intensity = 0;
      if (height > 0) {
        // z runs from 0 at the base to about 1 at the flame top; z = 0 gives intensity 0.4 + 0.6 =
        // 1, and the falling terms fade it toward the tip. A height of 0 skips the division and
        // leaves intensity 0.
        const float z = static_cast<float>(d) / height;
        intensity = (1.0f - std::pow(z, 1.5f)) * 0.4f + std::exp(-4.0f * z * z) * 0.6f;
      }
      if (clamp01(intensity * bright) > 0.1f) {
        canvas.set(r, col, pick(0.03f * static_cast<float>(d) + 0.8f * c / cols + drift + 0.1f * e.mid));
      }
    }
  }
}

void mirrored_pulses(Canvas& canvas, const Energies& e, float t) {
  const float cx = (static_cast<float>(canvas.cols()) - 1.0f) * 0.5f;
  const float energy = clamp01(e.low / 5000.0f);
  const float width = energy + 1.5f, gain = 0.5f * energy + 0.5f;
  // Three pulses travel outward from the centre column at 1, 1.5 and 2 cycles per second of
  // animation time, each reaching cx·energy before wrapping; with no low energy all three sit on
  // the centre.
  const std::array<float, 3> pulses{frac(t) * cx * energy, frac(1.5f * t + 0.5f) * cx * energy,
                                    frac(2.0f * t + 1.0f) * cx * energy};
  const std::array<float, 3> hue_offsets{0.0f, 0.3f, 0.6f};
  const auto cols = static_cast<float>(canvas.cols());
  for (std::size_t r = 0; r < canvas.rows(); ++r) {
    for (std::size_t col = 0; col < canvas.cols(); ++col) {
      const float d = std::fabs(static_cast<float>(col) - cx), p = static_cast<float>(col) / cols;
      float s = 0, hue = p;
      for (std::size_t j = 0; j < pulses.size(); ++j) {
        const float dj = std::fabs(d - pulses[j]);
        // Inside a pulse's width the cell gains a parabolic share; where pulses overlap, the later
        // pulse's hue wins.
        if (dj < width) {
          s += (1.0f - (dj / width) * (dj / width)) * gain;
          hue = frac(p + hue_offsets[j] + 0.1f * t);
        }
      }
      if (clamp01(s) > 0.1f) canvas.set(r, col, pick(hue));
    }
  }
  // The centre column is painted red last, over any pulse; with 15 columns cx is 7 and the red
  // column is 7.
  const std::uint64_t centre = saturate(std::floor(cx + 0.5f));
  for (std::size_t r = 0; r < canvas.rows(); ++r) canvas.set(r, centre, kRed);
}

}  // namespace

// Requires low < high, since the distribution takes the closed range [low, high - 1]. Each thread
// seeds its own engine once from std::random_device, so threads share no engine state.
std::size_t thread_random_index(std::size_t low, std::size_t high) {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(low, high - 1)(engine);
}

std::array<float, 6> band_energies(Spectrum spectrum, std::uint32_t sample_rate) {
  std::array<float, 6> bands{};
  if (spectrum.empty()) return bands;
  // A band whose lower edge lies past the last bin stays 0; the upper edge is clamped to the last
  // bin and included in the sum.
  const float bin_width = static_cast<float>(sample_rate) / kBandBinDivisor;
  const std::size_t last = spectrum.size() - 1;
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const std::uint64_t first = saturate(std::floor(kBandEdgesHz[i].first / bin_width));
    if (first > last) continue;
    const std::uint64_t end = std::min<std::uint64_t>(last, saturate(std::floor(kBandEdgesHz[i].second / bin_width)));
    // The log10 of the summed magnitudes is floored at 0, so any sum below 1 gives 0.
    bands[i] = std::max(std::log10(magnitude_sum(spectrum, first, end + 1)), 0.0f);
  }
  return bands;
}

void spectrum_to_colors(Spectrum spectrum, std::uint32_t sample_rate, std::span<hid::RgbColor> colors,
                        float animation_time, std::uint8_t style, const hid::LedIndexMap& map,
                        const RandomIndex& random) {
  // Clearing first means every cell a style does not paint shows black, and an empty map returns
  // an all-black frame for every style, style 4 included.
  std::fill(colors.begin(), colors.end(), RgbColor{});
  if (map.empty()) return;
  Canvas canvas(colors, map);
  const Energies e = energies_of(spectrum);
  // Style 0 and every value above 7 fall to the default flowing columns.
  switch (style) {
    case 1:
      level_bars(canvas, spectrum, sample_rate, animation_time);
      break;
    case 2:
      disc(canvas, e, animation_time);
      break;
    case 3:
      burst(canvas, e, animation_time, random);
      break;
    case 4:
      fifteen_levels(colors, e, animation_time);
      break;
    case 5:
      waves(canvas, e, animation_time);
      break;
    case 6:
      flames(canvas, e, animation_time);
      break;
    case 7:
      mirrored_pulses(canvas, e, animation_time);
      break;
    default:
      flowing_columns(canvas, e, animation_time);
      break;
  }
}

}  // namespace korvelServe::service::rhythm::light_effect
