#include "WaveTransfers.h"

#include <algorithm>
#include <cmath>

#include "HalReport.h"
#include "devices/AudioFunction.h"
#include "ks/WavTransfer.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// Deep enough that a host busy with other work does not let the device run dry or overrun.
constexpr ULONG kHostBufferMs = 500;

ordered_json TransferSection(const std::string& path, const ks::TransferResult& result) {
  ordered_json section = {
      {"file", path}, {"status", HexText("0x%08X", static_cast<unsigned>(result.Status))}, {"bytes", result.Bytes}};
  if (!result.Error.empty()) section["error"] = result.Error;
  return section;
}

ordered_json NoFilter(const std::string& path, const char* direction) {
  return {{"file", path},
          {"status", HexText("0x%08X", static_cast<unsigned>(STATUS_DEVICE_NOT_READY))},
          {"bytes", 0},
          {"error", std::string("no ") + direction + " WaveRT filter is registered"}};
}

ordered_json FormatSection(const WAVEFORMATEX& format) {
  return {{"format_tag", HexText("0x%04X", format.wFormatTag)},
          {"channels", format.nChannels},
          {"bits_per_sample", format.wBitsPerSample},
          {"sample_rate", format.nSamplesPerSec}};
}

// The channels the device's first setting on this endpoint takes, 0 when none declares it.
uint8_t EndpointChannels(const UsbDeviceModel& model, uint8_t endpoint) {
  const AudioFunction function = ParseAudioFunction(model.File().configurationDescriptor);
  for (const AlternateSetting& setting : function.settings) {
    if (setting.Endpoint(endpoint) != nullptr && setting.format.channels != 0) return setting.format.channels;
  }
  return 0;
}

// What the device should receive of the played audio: all of it, or, where the driver's stream
// takes more channels than the device (the chip streams send the first pair of each frame),
// the device's channels of each frame.
ks::WavAudio ExpectedAtDevice(const ks::WavAudio& played, uint8_t deviceChannels) {
  const WAVEFORMATEX& format = played.Format;
  if (deviceChannels == 0 || format.nChannels <= deviceChannels || format.nBlockAlign % format.nChannels != 0) {
    return played;
  }
  const size_t sampleBytes = format.nBlockAlign / format.nChannels;
  const size_t keptBytes = sampleBytes * deviceChannels;
  ks::WavAudio expected = played;
  expected.Format.nChannels = deviceChannels;
  expected.Format.nBlockAlign = static_cast<WORD>(keptBytes);
  expected.Format.nAvgBytesPerSec = static_cast<DWORD>(keptBytes * format.nSamplesPerSec);
  expected.Data.clear();
  for (size_t frame = 0; frame + format.nBlockAlign <= played.Data.size(); frame += format.nBlockAlign) {
    const auto first = played.Data.begin() + static_cast<std::ptrdiff_t>(frame);
    expected.Data.insert(expected.Data.end(), first, first + static_cast<std::ptrdiff_t>(keptBytes));
  }
  return expected;
}

}  // namespace

PlayOutcome PlayFile(IMiniportWaveRT* render, const std::string& path) {
  PlayOutcome outcome;
  if (render == nullptr) {
    outcome.section = NoFilter(path, "render");
    return outcome;
  }
  ks::WavResult file = ks::ReadWavFile(path);
  if (!file.Audio) {
    outcome.section = TransferSection(path, {STATUS_INVALID_PARAMETER, path + ": " + file.Error, 0});
    return outcome;
  }
  const ks::TransferResult result = ks::PlayWav(render, *file.Audio, kHostBufferMs);
  outcome.section = TransferSection(path, result);
  outcome.section["format"] = FormatSection(file.Audio->Format);
  outcome.audio = std::move(*file.Audio);
  return outcome;
}

ordered_json RecordFile(IMiniportWaveRT* capture, const std::string& path, double seconds) {
  if (capture == nullptr) return NoFilter(path, "capture");
  ks::WavAudio audio;
  const auto durationMs = static_cast<ULONG>(std::lround(seconds * 1000));
  ks::TransferResult result = ks::RecordWav(capture, durationMs, &audio, std::nullopt, kHostBufferMs);
  if (NT_SUCCESS(result.Status) && !ks::WriteWavFile(path, audio.Format, audio.Data)) {
    result = {STATUS_UNSUCCESSFUL, "cannot write " + path, result.Bytes};
  }
  ordered_json section = TransferSection(path, result);
  if (NT_SUCCESS(result.Status)) section["format"] = FormatSection(audio.Format);
  return section;
}

ordered_json DeviceRecordingSection(UsbDeviceModel& model, uint8_t endpoint, size_t from, const ks::WavAudio& played,
                                    const std::string& path) {
  const EndpointRecord record = model.Endpoints().Recorded(endpoint);
  const std::vector<uint8_t> received(
      record.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(from, record.bytes.size())), record.bytes.end());
  const ks::WavAudio expected = ExpectedAtDevice(played, EndpointChannels(model, endpoint));
  const bool exact = !expected.Data.empty() && std::search(received.begin(), received.end(), expected.Data.begin(),
                                                           expected.Data.end()) != received.end();
  ordered_json section = {{"file", path}, {"bytes", received.size()}, {"bit_exact", exact}};
  if (!ks::WriteWavFile(path, expected.Format, received)) section["error"] = "cannot write " + path;
  return section;
}

}  // namespace testbed
