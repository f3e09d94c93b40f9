// --play and --record: a WAV file played through a started device's first render WaveRT filter,
// or recorded from its first capture filter, as an application would; each gives its report
// section.
#pragma once

#include <string>

#include <nlohmann/json.hpp>
#include <portcls.h>

#include "devices/UsbDeviceModel.h"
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

// What a render endpoint of the device received from byte `from` of its recording on, written
// as a WAV file in the played format; the section says whether the played audio reached the
// device unchanged (as one run of bytes inside the recording).
nlohmann::ordered_json DeviceRecordingSection(UsbDeviceModel& model, uint8_t endpoint, size_t from,
                                              const ks::WavAudio& played, const std::string& path);

}  // namespace testbed
