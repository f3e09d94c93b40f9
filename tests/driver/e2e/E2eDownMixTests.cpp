// What a listener hears from the chip headsets that take 7.1 from the client and play stereo:
// every client channel carries its own tone, and each device channel must hold the plain
// down-mix of them, every channel once: L = FL + 0.707 C + LFE + BL + SL and
// R = FR + 0.707 C + LFE + BR + SR, whatever units the path has (none, one or two effect units).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "E2eHeadset.h"
#include "FirstBuildOnly.h"
#include "ks/WavTransfer.h"
#include "ExampleDeviceFiles.h"

namespace {

using e2e::StartedHeadset;

constexpr size_t kClientChannels = 8;
constexpr double kAmplitude = 0.05;  // five tones on one device channel stay far below full scale
constexpr double kCentre = 0.707;

// FL FR FC LFE BL BR SL SR, into the device's left and right.
constexpr double kPlainDownMix[2][kClientChannels] = {
    {1.0, 0.0, kCentre, 1.0, 1.0, 0.0, 1.0, 0.0},
    {0.0, 1.0, kCentre, 1.0, 0.0, 1.0, 0.0, 1.0},
};

// Client channel c's tone: a whole number of cycles in a tenth of a second at any rate.
double ToneHz(size_t channel) { return 300.0 + 200.0 * double(channel); }

double FullScale(WORD bits) { return std::ldexp(1.0, bits - 1); }

void PutSample(uint8_t* out, WORD bits, double value) {
  const auto sample = static_cast<int32_t>(std::lround(value * FullScale(bits)));
  std::memcpy(out, &sample, bits / 8);  // little-endian: the low bytes
}

double GetSample(const uint8_t* in, WORD bits) {
  int32_t sample = 0;
  std::memcpy(&sample, in, bits / 8);
  const int shift = 32 - bits;
  sample = static_cast<int32_t>(static_cast<uint32_t>(sample) << shift) >> shift;
  return double(sample) / FullScale(bits);
}

testbed::ks::WavAudio EightTones(const WAVEFORMATEX& format, double seconds) {
  const size_t frames = size_t(seconds * format.nSamplesPerSec);
  testbed::ks::WavAudio audio{format, std::vector<uint8_t>(frames * format.nBlockAlign)};
  for (size_t f = 0; f < frames; ++f) {
    for (size_t c = 0; c < kClientChannels; ++c) {
      const double phase = 2.0 * M_PI * ToneHz(c) * double(f) / format.nSamplesPerSec;
      PutSample(&audio.Data[f * format.nBlockAlign + c * format.wBitsPerSample / 8], format.wBitsPerSample,
                kAmplitude * std::sin(phase));
    }
  }
  return audio;
}

// The amplitude of the tone in samples [start, start + count) of one device channel.
double ToneLevel(const std::vector<double>& samples, size_t start, size_t count, double hz, double rate) {
  double re = 0.0;
  double im = 0.0;
  for (size_t n = 0; n < count; ++n) {
    const double phase = 2.0 * M_PI * hz * double(n) / rate;
    re += samples[start + n] * std::cos(phase);
    im += samples[start + n] * std::sin(phase);
  }
  return 2.0 * std::hypot(re, im) / double(count);
}

struct Heard {
  double gain[2][kClientChannels] = {};  // device channel, client channel
};

// Plays the eight tones and measures, for each device channel, the level of each client tone
// relative to what the client sent, over a tenth of a second well after the sound started.
Heard PlayEightTones(StartedHeadset& headset, const WAVEFORMATEX& format) {
  Heard heard;
  const auto played = testbed::ks::PlayWav(headset.Render(), EightTones(format, 0.5));
  EXPECT_EQ(played.Status, STATUS_SUCCESS) << played.Error;
  const std::vector<uint8_t> bytes = headset.Played().bytes;
  const size_t sampleBytes = format.wBitsPerSample / 8;
  std::vector<double> device[2];
  for (size_t i = 0; (i + 1) * 2 * sampleBytes <= bytes.size(); ++i) {
    for (size_t side = 0; side < 2; ++side) {
      device[side].push_back(GetSample(&bytes[(2 * i + side) * sampleBytes], format.wBitsPerSample));
    }
  }
  size_t first = 0;
  while (first < device[0].size() && device[0][first] == 0.0 && device[1][first] == 0.0) {
    ++first;
  }
  const size_t window = format.nSamplesPerSec / 10;
  const size_t start = first + format.nSamplesPerSec / 10;
  EXPECT_GE(device[0].size(), start + window) << "the device heard too little";
  if (device[0].size() < start + window) {
    return heard;
  }
  for (size_t side = 0; side < 2; ++side) {
    for (size_t c = 0; c < kClientChannels; ++c) {
      heard.gain[side][c] = ToneLevel(device[side], start, window, ToneHz(c), format.nSamplesPerSec) / kAmplitude;
    }
  }
  return heard;
}

// The examples whose render path takes 7.1 from the client and plays stereo, and in which
// builds it does.
struct SevenOneExample {
  const char* Name;
  bool First;
  bool Second;
};
constexpr SevenOneExample kSevenOneToStereo[] = {
    {"chip-094v1-headset.json", true, false},
    {"chip-094v1a-headset.json", false, true},
    {"chip-brannoch-094v1-headset.json", true, true},
    {"chip-2r58v1-headset.json", true, true},
    {"chip-2r58v2-headset.json", true, true},
    {"chip-ab093v1-headset.json", true, false},
    {"chip-4m62-headset.json", true, false},
    {"chip-5h81-headset.json", true, false},
    {"chip-5h81-second-build-headset.json", false, true},
    {"chip-5h83b-headset.json", true, false},
    {"chip-5h83-mode4-headset.json", true, false},
    {"chip-5h84-headset.json", true, false},
    {"chip-352q-headset.json", true, false},
    {"chip-352t-headset.json", true, false},
};

TEST(E2eDownMix, EveryClientChannelReachesTheStereoDeviceOnceAtItsDownMixLevel) {
  for (const SevenOneExample& example : kSevenOneToStereo) {
    if (!(IsSecondBuild() ? example.Second : example.First)) continue;
    const char* name = example.Name;
    SCOPED_TRACE(name);
    auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
    ASSERT_TRUE(loaded.file) << loaded.error;
    StartedHeadset headset(*loaded.file);
    ASSERT_EQ(headset.Start(), STATUS_SUCCESS);
    ASSERT_NE(headset.Render(), nullptr);
    const auto format = testbed::ks::PreferredFormat(headset.Render());
    ASSERT_TRUE(format);
    ASSERT_EQ(format->nChannels, kClientChannels);
    const Heard heard = PlayEightTones(headset, *format);
    for (size_t side = 0; side < 2; ++side) {
      for (size_t c = 0; c < kClientChannels; ++c) {
        EXPECT_NEAR(heard.gain[side][c], kPlainDownMix[side][c], 0.02)
            << "device channel " << side << ", client channel " << c;
      }
    }
    EXPECT_EQ(headset.Remove(), STATUS_SUCCESS);
  }
}

}  // namespace
