// --play and --record: a WAV file played through a started device's first render WaveRT filter,
// or recorded from its first capture filter, as an application would; each gives its report
// section.
#pragma once

#include <portcls.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "DeviceAudio.h"
#include "StreamPaths.h"
#include "devices/UsbDeviceModel.h"
#include "ks/WavFile.h"

namespace testbed {

// What the device's render endpoint receives of a played file, measured as the packets arrive
// (Add, from the taps of the device's render endpoints): whether it is the played audio
// unchanged and what each device channel gets of each file channel. The endpoint is the one of
// the setting the driver selects (packets of any other count nowhere). A client that opened the
// device anew after a PnP stop plays on from where the device had got to (RestartAt): the audio
// then counts as unchanged when the file up to there arrived whole before the stop and the rest
// from there after it.
// A WAV file without one whole frame has nothing to play: why, naming the file; empty otherwise.
std::string NoFramesError(const std::string& path, const ks::WavAudio& audio);

class PlayCheck {
 public:
  PlayCheck(UsbDeviceModel& model, const ks::WavAudio& file, bool keepReceived);
  // The audio as the client plays it, once its pin is open: the file's samples converted to the
  // engine's own format when the file's is not offered.
  void Playing(const ks::WavAudio& audio);
  void Add(uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length);
  // Between the first client's last packet and the next client's first.
  void RestartAt(size_t playedOffset);
  // Adds "format", "bit_exact", "frames_delivered" (of the section's "bytes") and
  // "frames_at_device" to the play section, and "levels" and, when deviceRecording names a file,
  // "device_recording" to the report.
  void Report(const std::string& deviceRecording, nlohmann::ordered_json& report) const;

 private:
  void Select(const StreamPath& path);
  void ExpectLocked();
  // What the device should receive of the audio played.
  const ks::WavAudio& Expected() const { return reduced_ ? *reduced_ : *played_; }

  UsbDeviceModel& model_;
  const ks::WavAudio& file_;
  std::optional<ks::WavAudio> converted_;
  const ks::WavAudio* played_;  // the file or its conversion
  mutable std::mutex mutex_;    // Add runs on the device's side, Select on the driver's
  std::optional<uint8_t> endpoint_;
  uint8_t channels_ = 0;                  // of the selected setting
  std::optional<ks::WavAudio> reduced_;   // the device's channels of a wider stream's frames
  std::unique_ptr<StreamSearch> search_;  // over Expected()
  LevelMeter meter_;
  bool keepReceived_;
  std::vector<uint8_t> received_;  // as the client played it
  std::vector<uint8_t> asPlayed_;  // one packet's scratch
  uint64_t framesAtDevice_ = 0;    // in the device's format, on the selected endpoint
  bool wholeBeforeRestart_ = true;
  bool restEmpty_ = false;  // the first client had played all of it
  SelectionWatch watch_;    // last: it stops before the rest goes
};

// --play: plays the file through the render filter as an application would while the device's
// render endpoint is measured as the audio arrives. Adds "play" (with "bit_exact": the played
// audio reached the device unchanged, as one run of bytes; a file with more channels than the
// device's setting takes, as a chip render stream plays it, is compared by the device's channels
// of each frame), "levels" (LevelMeter's section) and, when deviceRecording names a file,
// "device_recording": what the endpoint received, written as a WAV file.
void PlayFile(IMiniportWaveRT* render, UsbDeviceModel& model, const std::string& path,
              const std::string& deviceRecording, nlohmann::ordered_json& report);

// --record: the section of a recording from the capture filter, with "bit_exact": what the
// client recorded is what the device sent, unchanged (RecordingComparer, as both arrive), on the
// capture endpoint of the setting the driver selected, and "frames_compared". The file is
// written as the audio arrives; nothing of a long run is kept.
nlohmann::ordered_json RecordFile(IMiniportWaveRT* capture, UsbDeviceModel& model, const std::string& path,
                                  double seconds);

// --device-source: every capture endpoint of the device sends the file's samples in a loop.
nlohmann::ordered_json SendFromDevice(UsbDeviceModel& model, const std::vector<uint8_t>& captureEndpoints,
                                      const std::string& path);

}  // namespace testbed
