// A WAV file with a test tone of its own on each channel (testbed::TestToneHz), for black-box
// runs that tell the client channels apart at the device.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "devices/AudioEndpoints.h"
#include "ks/WavFile.h"

namespace host_test {

inline constexpr double kToneLevel = 0.1;  // each channel at -20 dBFS: a full down-mix stays far from clipping
inline constexpr double kToneSeconds = 0.25;  // a whole number of cycles of every test tone

// In a stream engine's format record as the report gives it: integer PCM whose samples fill the
// container's valid bits from the top (8-bit PCM unsigned, as a WAV file holds it), or IEEE float
// ("sub_format" "ieee_float"). The scratch file's path.
inline std::string ToneFile(const nlohmann::json& format) {
  const bool isFloat = format.value("sub_format", "pcm") == "ieee_float";
  WAVEFORMATEX wave = {};
  wave.wFormatTag = isFloat ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  wave.nChannels = format["channels"].get<WORD>();
  wave.nSamplesPerSec = format["sample_rate"].get<DWORD>();
  wave.wBitsPerSample = format["bits_per_sample"].get<WORD>();
  wave.nBlockAlign = WORD(wave.nChannels * wave.wBitsPerSample / 8);
  wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
  const auto validBits = isFloat ? wave.wBitsPerSample : format.value("valid_bits", wave.wBitsPerSample);
  const size_t sampleBytes = wave.wBitsPerSample / 8;
  const double fullScale = std::ldexp(1.0, int(validBits) - 1) - 1;
  const auto padding = uint64_t(1) << (wave.wBitsPerSample - validBits);
  const uint64_t offset = sampleBytes == 1 ? 0x80 : 0;
  const auto frames = size_t(wave.nSamplesPerSec * kToneSeconds);
  std::vector<uint8_t> data;
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < wave.nChannels; ++c) {
      const double phase = 2 * M_PI * testbed::TestToneHz(c) * double(f) / wave.nSamplesPerSec;
      const double sample = kToneLevel * std::sin(phase);
      uint64_t value = uint64_t(std::llround(sample * fullScale)) * padding + offset;
      if (isFloat) {
        const auto single = static_cast<float>(sample);
        uint32_t bits = 0;
        std::memcpy(&bits, &single, sizeof(bits));
        value = bits;
      }
      for (size_t b = 0; b < sampleBytes; ++b) data.push_back(uint8_t(value >> (8 * b)));
    }
  }
  const std::string path = TempPath("tones.wav");
  EXPECT_TRUE(testbed::ks::WriteWavFile(path, wave, data, validBits));
  return path;
}

}  // namespace host_test
