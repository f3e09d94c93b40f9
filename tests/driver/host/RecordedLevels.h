// What a black-box recording holds, measured from its file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "host/DeviceAudio.h"
#include "ks/WavFile.h"

namespace host_test {

// The peak of each channel of a recorded file, dBFS (-200: silent).
inline std::vector<double> RecordedPeaksDb(const std::string& path) {
  const auto recorded = testbed::ks::ReadWavFile(path);
  std::vector<double> samples;
  if (!recorded.Audio || recorded.Audio->Format.nChannels == 0 ||
      !testbed::DecodeSamples(recorded.Audio->Format, recorded.Audio->Data.data(), recorded.Audio->Data.size(),
                              &samples)) {
    ADD_FAILURE() << path << ": " << recorded.Error;
    return {};
  }
  const size_t channels = recorded.Audio->Format.nChannels;
  std::vector<double> peaks(channels, 0);
  for (size_t i = 0; i < samples.size(); ++i) {
    peaks[i % channels] = std::max(peaks[i % channels], std::fabs(samples[i]));
  }
  std::vector<double> db;
  for (double peak : peaks) db.push_back(peak > 0 ? 20 * std::log10(peak) : -200);
  return db;
}

}  // namespace host_test
