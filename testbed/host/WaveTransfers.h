// --play and --record: a WAV file played through a started device's first render WaveRT filter,
// or recorded from its first capture filter, as an application would; each gives its report
// section.
#pragma once

#include <portcls.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "devices/UsbDeviceModel.h"
#include "ks/WavFile.h"

namespace testbed {

// --play: plays the file through the render filter as an application would while the device's
// render endpoint is measured as the audio arrives. Adds "play" (with "bit_exact": the played
// audio reached the device unchanged, as one run of bytes; a file with more channels than the
// device's setting takes, as a chip render stream plays it, is compared by the device's channels
// of each frame), "levels" (LevelMeter's section) and, when deviceRecording names a file,
// "device_recording": what the endpoint received, written as a WAV file.
void PlayFile(IMiniportWaveRT* render, UsbDeviceModel& model, std::optional<uint8_t> endpoint, const std::string& path,
              const std::string& deviceRecording, nlohmann::ordered_json& report);

// --record: the section of a recording from the capture filter, with "bit_exact": what the
// client recorded is what the device sent, unchanged (MatchRecording), and "frames_compared".
nlohmann::ordered_json RecordFile(IMiniportWaveRT* capture, UsbDeviceModel& model, std::optional<uint8_t> endpoint,
                                  const std::string& path, double seconds);

// --device-source: every capture endpoint of the device sends the file's samples in a loop.
nlohmann::ordered_json SendFromDevice(UsbDeviceModel& model, const std::vector<uint8_t>& captureEndpoints,
                                      const std::string& path);

}  // namespace testbed
