// --play and --record: a WAV file played through a started device's first render WaveRT filter,
// or recorded from its first capture filter, as an application would; each gives its report
// section.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <portcls.h>

#include "ks/WavFile.h"

namespace testbed {

struct PlayOutcome {
  nlohmann::ordered_json section;
  bool played = false;
  ks::WavAudio audio;  // what was played, for the device recording
};

PlayOutcome PlayFile(IMiniportWaveRT* render, const std::string& path);
nlohmann::ordered_json RecordFile(IMiniportWaveRT* capture, const std::string& path, double seconds);

nlohmann::ordered_json FormatSection(const WAVEFORMATEX& format);

}  // namespace testbed
