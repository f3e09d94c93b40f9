// A WAV file with a test tone of its own on each channel (testbed::TestToneHz), for black-box
// runs that tell the client channels apart at the device.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "devices/AudioEndpoints.h"
#include "ks/WavFile.h"

namespace host_test {

inline constexpr double kToneLevel = 0.1;  // each channel at -20 dBFS: a full down-mix stays far from clipping
inline constexpr double kToneSeconds = 0.25;  // a whole number of cycles of every test tone

// In a stream engine's format record as the report gives it; the samples fill the container's
// valid bits, from the top. The scratch file's path.
inline std::string ToneFile(const nlohmann::json& format) {
  WAVEFORMATEX wave = {};
  wave.wFormatTag = WAVE_FORMAT_PCM;
  wave.nChannels = format["channels"].get<WORD>();
  wave.nSamplesPerSec = format["sample_rate"].get<DWORD>();
  wave.wBitsPerSample = format["bits_per_sample"].get<WORD>();
  wave.nBlockAlign = WORD(wave.nChannels * wave.wBitsPerSample / 8);
  wave.nAvgBytesPerSec = wave.nSamplesPerSec * wave.nBlockAlign;
  const auto validBits = format.value("valid_bits", wave.wBitsPerSample);
  const size_t sampleBytes = wave.wBitsPerSample / 8;
  const double fullScale = std::ldexp(1.0, int(validBits) - 1) - 1;
  const auto padding = uint64_t(1) << (wave.wBitsPerSample - validBits);
  const auto frames = size_t(wave.nSamplesPerSec * kToneSeconds);
  std::vector<uint8_t> data;
  for (size_t f = 0; f < frames; ++f) {
    for (unsigned c = 0; c < wave.nChannels; ++c) {
      const double phase = 2 * M_PI * testbed::TestToneHz(c) * double(f) / wave.nSamplesPerSec;
      const auto value = uint64_t(std::llround(kToneLevel * std::sin(phase) * fullScale)) * padding;
      for (size_t b = 0; b < sampleBytes; ++b) data.push_back(uint8_t(value >> (8 * b)));
    }
  }
  const std::string path = TempPath("tones.wav");
  EXPECT_TRUE(testbed::ks::WriteWavFile(path, wave, data, validBits));
  return path;
}

}  // namespace host_test
