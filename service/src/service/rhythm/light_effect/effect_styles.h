// One analysed audio block -> one frame of key colours, in one of eight animation styles.
#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <span>

#include "service/rhythm/hid/keyboard.h"

namespace korvelServe::service::rhythm::light_effect {

using Spectrum = std::span<const std::complex<float>>;

// Uniform integer in [low, high); style 3 places its burst with it.
using RandomIndex = std::function<std::size_t(std::size_t low, std::size_t high)>;

// A per-thread engine seeded by the system.
std::size_t thread_random_index(std::size_t low, std::size_t high);

std::array<float, 6> band_energies(Spectrum spectrum, std::uint32_t sample_rate);

void spectrum_to_colors(Spectrum spectrum, std::uint32_t sample_rate, std::span<hid::RgbColor> colors,
                        float animation_time, std::uint8_t style, const hid::LedIndexMap& map,
                        const RandomIndex& random = thread_random_index);

}  // namespace korvelServe::service::rhythm::light_effect
