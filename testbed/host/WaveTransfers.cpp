/*
 * Runs and grades the play, record and device-source tasks. PlayFile reads a WAV file and builds a
 * PlayCheck; while ScopedTaps routes every render endpoint's packets into the check, it plays the
 * file through the render filter. The check follows the endpoint the driver selects, compares the
 * arriving bytes with the audio played, and then adds its findings beside the transfer result.
 * RecordFile works the other way: SentAudio compares the capture endpoint's packets with what the
 * client receives while the recording streams to a file. SendFromDevice loads a file's samples as
 * the signal of the capture endpoints.
 */
#include "WaveTransfers.h"

#include <algorithm>
#include <cmath>

#include "HalReport.h"
#include "devices/FileBytes.h"
#include "devices/AudioFunction.h"
#include "ks/WavTransfer.h"

namespace testbed {
namespace {

using nlohmann::ordered_json;

// Deep enough that a host busy with other work does not let the device run dry or overrun.
constexpr ULONG kHostBufferMs = 500;

// The status is always written as eight hex digits; "error" appears only when the result carries
// one.
ordered_json TransferSection(const std::string& path, const ks::TransferResult& result) {
  ordered_json section = {
      {"file", path}, {"status", HexText("0x%08X", static_cast<unsigned>(result.Status))}, {"bytes", result.Bytes}};
  if (!result.Error.empty()) section["error"] = result.Error;
  return section;
}

// Gives the section for a direction with no filter, shaped like a failed transfer: not ready, zero
// bytes and a reason.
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

// What the device should receive of the played audio, where the driver's stream takes more
// channels than the device (the chip streams send the first pair of each frame): the device's
// channels of each frame. None where it receives all of it.
std::optional<ks::WavAudio> ReducedAtDevice(const ks::WavAudio& played, uint8_t deviceChannels) {
  const WAVEFORMATEX& format = played.Format;
  // Returns no reduction when the setting's channel count is 0, when the device takes every
  // channel, or when a frame does not split into equal samples.
  if (deviceChannels == 0 || format.nChannels <= deviceChannels || format.nBlockAlign % format.nChannels != 0) {
    return std::nullopt;
  }
  const size_t sampleBytes = format.nBlockAlign / format.nChannels;
  const size_t keptBytes = sampleBytes * deviceChannels;
  ks::WavAudio expected;
  expected.Format = played.Format;
  expected.ValidBits = played.ValidBits;
  expected.Format.nChannels = deviceChannels;
  expected.Format.nBlockAlign = static_cast<WORD>(keptBytes);
  expected.Format.nAvgBytesPerSec = static_cast<DWORD>(keptBytes * format.nSamplesPerSec);
  // Example: 4-channel 16-bit audio (block 8) going to a 2-channel device gives sampleBytes 2 and
  // keptBytes 4, so the first 4 bytes of each 8-byte frame are kept. A trailing partial frame is
  // dropped.
  for (size_t frame = 0; frame + format.nBlockAlign <= played.Data.size(); frame += format.nBlockAlign) {
    const auto first = played.Data.begin() + static_cast<std::ptrdiff_t>(frame);
    expected.Data.insert(expected.Data.end(), first, first + static_cast<std::ptrdiff_t>(keptBytes));
  }
  return expected;
}

// What the device's own controls do to each channel an OUT endpoint plays.
std::vector<std::optional<double>> DeviceGainsDb(const UsbDeviceModel& model, uint8_t endpoint) {
  // The first setting that uses this endpoint and declares channels decides the gains; an empty
  // list means no setting matched.
  const AudioFunction& function = model.Controls().Function();
  for (const AlternateSetting& setting : function.settings) {
    if (setting.Endpoint(endpoint) != nullptr && setting.format.channels != 0) {
      return model.Controls().PathGainsDb(setting.terminalLink, setting.format.channels);
    }
  }
  return {};
}

// What an endpoint's tap sees, with the endpoint it came from.
using EndpointTap =
    std::function<void(uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length)>;

// While it lives, the packets of every data endpoint of a direction go to the tap.
class ScopedTaps {
 public:
  // endpoints_ refers to the model's endpoint set, so the model must outlive the taps. Each
  // closure captures its own address, so one shared tap can tell the endpoints apart.
  ScopedTaps(UsbDeviceModel& model, bool capture, const EndpointTap& tap)
      : endpoints_(model.Endpoints()), addresses_(DataEndpoints(model.Controls().Function(), capture)) {
    for (uint8_t address : addresses_) {
      endpoints_.SetTap(address, [address, tap](const StreamingFormat& format, const uint8_t* data, uint32_t length) {
        tap(address, format, data, length);
      });
    }
  }
  ~ScopedTaps() {
    // Setting an empty function removes the tap, so the callback gets no packet after the scope
    // ends.
    for (uint8_t address : addresses_) endpoints_.SetTap(address, {});
  }
  ScopedTaps(const ScopedTaps&) = delete;
  ScopedTaps& operator=(const ScopedTaps&) = delete;

 private:
  AudioEndpoints& endpoints_;
  const std::vector<uint8_t> addresses_;
};

// Example: 192 bytes of stereo with 3-byte subframes gives 32 frames; a format with a zero frame
// size counts none.
uint64_t DeviceFrames(const StreamingFormat& format, uint32_t length) {
  const uint32_t frameBytes = uint32_t{format.channels} * format.subframeBytes;
  return frameBytes != 0 ? length / frameBytes : 0;
}

uint64_t ClientFrames(const WAVEFORMATEX& format, uint64_t bytes) {
  return format.nBlockAlign != 0 ? bytes / format.nBlockAlign : 0;
}

// The client's frames are the device's: its channels, the sample kind and width (an 8-bit
// sample's sign is the driver's to convert).
bool SameShape(const WAVEFORMATEX& client, const StreamingFormat& device) {
  // An unknown client form never matches, even when the other fields agree.
  const SampleFormat clientForm = ClientSampleFormat(client);
  const SampleFormat wire = WireSampleFormat(device);
  return clientForm.Known() && clientForm.kind == wire.kind && clientForm.bytes == wire.bytes &&
         client.nChannels == device.channels;
}

}  // namespace

std::string NoFramesError(const std::string& path, const ks::WavAudio& audio) {
  // An empty result means at least one whole frame is present; for example, 3 bytes at block align
  // 4 yields the message.
  return ClientFrames(audio.Format, audio.Data.size()) == 0 ? path + ": the file holds no audio frames" : std::string();
}

// search_ starts over the file itself, so packets have a search before any selection. watch_ is
// built last, and from then on it hands each render path the driver selects to Select.
PlayCheck::PlayCheck(UsbDeviceModel& model, const ks::WavAudio& file, bool keepReceived)
    : model_(model),
      file_(file),
      played_(&file),
      search_(std::make_unique<StreamSearch>(file.Data)),
      meter_(file),
      keepReceived_(keepReceived),
      watch_(model, [this](const StreamPath& path) {
        if (!path.Capture()) Select(path);
      }) {}

void PlayCheck::Select(const StreamPath& path) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Selecting the same endpoint again keeps the progress so far; a new endpoint restarts the
  // comparison.
  if (endpoint_ == path.dataEndpoint) return;
  endpoint_ = path.dataEndpoint;
  channels_ = path.channels;
  ExpectLocked();
}

void PlayCheck::Playing(const ks::WavAudio& audio) {
  std::lock_guard<std::mutex> guard(mutex_);
  // The address, not the content, tells the file from a conversion. A conversion is copied into
  // converted_ so that played_ points at storage this object owns.
  if (&audio == &file_) {
    played_ = &file_;
  } else {
    converted_ = audio;
    played_ = &*converted_;
  }
  ExpectLocked();
}

void PlayCheck::ExpectLocked() {
  // Rebuilds the expectation from the current played audio and channel count, so both Select and
  // Playing call it. Whatever was received before is discarded.
  reduced_ = ReducedAtDevice(*played_, channels_);
  search_ = std::make_unique<StreamSearch>(Expected().Data);
  received_.clear();
}

void PlayCheck::Add(uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Packets from any other endpoint are ignored, and so is every packet before a selection,
  // because an empty endpoint_ never equals an address.
  if (endpoint_ != endpoint) return;
  framesAtDevice_ += DeviceFrames(format, length);
  meter_.Add(format, data, length);
  // Compared and kept as the client played it: a device's signed 8-bit samples are the client's
  // unsigned ones with the top bit flipped. Samples of another kind or width stay as they came.
  asPlayed_.assign(data, data + length);
  // Converts in place in the scratch buffer, so the packet's own bytes are not touched.
  ConvertSamples(WireSampleFormat(format), ClientSampleFormat(played_->Format), asPlayed_);
  search_->Add(asPlayed_.data(), asPlayed_.size());
  // All of it however long: a recording cut short would pass for the whole.
  if (keepReceived_) received_.insert(received_.end(), asPlayed_.begin(), asPlayed_.end());
}

void PlayCheck::RestartAt(size_t playedOffset) {
  std::lock_guard<std::mutex> guard(mutex_);
  // Example: played audio of 4 channels at 16 bits (block 8) reduced to 2 channels (block 4), with
  // offset 800, gives 100 frames and an expected offset of 400. The result is clamped to the
  // expected size.
  const size_t frames = played_->Format.nBlockAlign != 0 ? playedOffset / played_->Format.nBlockAlign : 0;
  const ks::WavAudio& expected = Expected();
  const size_t offset = std::min(frames * expected.Format.nBlockAlign, expected.Data.size());
  // The part before the restart counts as whole only if the old search found all of the expected
  // data or its longest match reached the offset. Once false, it stays false through later
  // restarts.
  wholeBeforeRestart_ = wholeBeforeRestart_ && (search_->Found() || search_->Longest() >= offset);
  restEmpty_ = offset == expected.Data.size();
  // Packets after the restart must match the expected audio from the offset on.
  search_ = std::make_unique<StreamSearch>(std::span<const uint8_t>(expected.Data).subspan(offset));
}

void PlayCheck::Report(const std::string& deviceRecording, ordered_json& report) const {
  std::lock_guard<std::mutex> guard(mutex_);
  ordered_json& section = report["play"];
  section["format"] = FormatSection(file_.Format);
  // Audio the driver sent to no endpoint did not arrive.
  const bool exact = endpoint_ && !Expected().Data.empty() && wholeBeforeRestart_ && (restEmpty_ || search_->Found());
  section["bit_exact"] = exact;
  // Reads the "bytes" that the caller already stored in the play section, so the transfer section
  // must be written before Report runs.
  section["frames_delivered"] = ClientFrames(played_->Format, section.value("bytes", uint64_t{0}));
  section["frames_at_device"] = framesAtDevice_;
  if (!endpoint_) {
    if (!deviceRecording.empty()) {
      report["device_recording"] = {{"file", deviceRecording}, {"error", "the driver selected no render endpoint"}};
    }
    return;
  }
  // Levels are reported only for a selected endpoint, using that endpoint's device gains.
  report["levels"] = meter_.Section(DeviceGainsDb(model_, *endpoint_));
  if (deviceRecording.empty()) return;
  ordered_json recording = {{"file", deviceRecording}, {"bytes", received_.size()}, {"bit_exact", exact}};
  // The received bytes are written in Expected()'s format, so the recording of a reduced stream
  // has the device's channel count.
  if (!ks::WriteWavFile(deviceRecording, Expected().Format, received_, Expected().ValidBits))
    recording["error"] = "cannot write " + deviceRecording;
  report["device_recording"] = recording;
}

void PlayFile(IMiniportWaveRT* render, UsbDeviceModel& model, const std::string& path,
              const std::string& deviceRecording, ordered_json& report) {
  if (render == nullptr) {
    report["play"] = NoFilter(path, "render");
    return;
  }
  ks::WavResult file = ks::ReadWavFile(path);
  if (!file.Audio) {
    report["play"] = TransferSection(path, {STATUS_INVALID_PARAMETER, path + ": " + file.Error, 0});
    return;
  }
  const ks::WavAudio& played = *file.Audio;
  if (const std::string empty = NoFramesError(path, played); !empty.empty()) {
    report["play"] = TransferSection(path, {STATUS_INVALID_PARAMETER, empty, 0});
    return;
  }
  // The check keeps the received bytes only when a device recording is asked for.
  PlayCheck check(model, played, !deviceRecording.empty());
  ks::TransferResult result;
  {
    // The taps live only inside this block, so they are removed before the report is built, and
    // before check, which is declared outside the block.
    const ScopedTaps taps(model, false,
                          [&](uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length) {
                            check.Add(endpoint, format, data, length);
                          });
    // The callback tells the check which audio the client actually plays: the file itself or its
    // conversion.
    result = ks::PlayWav(render, played, kHostBufferMs, [&](const ks::WavAudio& audio) { check.Playing(audio); });
  }
  // The play section goes in first because Report reads its "bytes".
  report["play"] = TransferSection(path, result);
  check.Report(deviceRecording, report);
}

namespace {

// What the capture endpoint of the setting the driver selects sends, compared with what the
// client records as both arrive.
class SentAudio {
 public:
  explicit SentAudio(UsbDeviceModel& model)
      : watch_(model, [this](const StreamPath& path) {
          // Only capture paths move the endpoint; render selections are ignored.
          if (!path.Capture()) return;
          std::lock_guard<std::mutex> guard(mutex_);
          endpoint_ = path.dataEndpoint;
        }) {}

  void Add(uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (endpoint_ != endpoint) return;
    // Keeps the latest packet's wire format; comparison can start once the client's format is also
    // known.
    format_ = format;
    frames_ += DeviceFrames(format, length);
    StartComparingLocked();
    if (comparer_) {
      comparer_->Sent(data, length);
    } else {
      // Packets sent before the client's format arrives are held in early_ until the comparer
      // exists.
      early_.insert(early_.end(), data, data + length);
    }
  }
  // Before the client's pin runs.
  void Recording(const WAVEFORMATEX& format) {
    std::lock_guard<std::mutex> guard(mutex_);
    client_ = format;
    StartComparingLocked();
  }
  void Recorded(const uint8_t* data, size_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    StartComparingLocked();
    if (comparer_) comparer_->Recorded(data, length);
  }
  uint64_t Frames() const { return frames_; }
  // Once the packets have stopped.
  RecordingMatch Finish() {
    std::lock_guard<std::mutex> guard(mutex_);
    // When either format is unknown or the shapes differ, the result is a default RecordingMatch.
    const bool sameShape = client_ && format_ && SameShape(*client_, *format_);
    return sameShape && comparer_ ? comparer_->Finish() : RecordingMatch{};
  }

 private:
  // Once the client's format and the wire's are both known; what was sent before goes first.
  void StartComparingLocked() {
    // Does its work at most once: on the first call that finds both formats known, and never after
    // comparer_ exists.
    if (comparer_ || !client_ || !format_) return;
    comparer_.emplace(*client_, WireSampleFormat(*format_));
    comparer_->Sent(early_.data(), early_.size());
    early_ = {};
  }

  std::mutex mutex_;  // Add runs on the device's side, the rest on the driver's and the client's
  std::optional<uint8_t> endpoint_;
  uint64_t frames_ = 0;
  std::optional<StreamingFormat> format_;
  std::optional<WAVEFORMATEX> client_;
  std::optional<RecordingComparer> comparer_;
  std::vector<uint8_t> early_;  // sent before the client's format was known
  SelectionWatch watch_;        // last: it stops before the rest goes
};

}  // namespace

ordered_json RecordFile(IMiniportWaveRT* capture, UsbDeviceModel& model, const std::string& path, double seconds) {
  if (capture == nullptr) return NoFilter(path, "capture");
  ks::WavAudio audio;
  SentAudio sent(model);
  std::optional<FileWriter> file;
  // The first callback receives the recording's shape and total bytes before any data; it opens
  // the file and writes the header. The data callback writes into that file, so it depends on this
  // order.
  const ks::RecordSink sink = {[&](const ks::WavAudio& shape, uint64_t bytes) {
                                 sent.Recording(shape.Format);
                                 file.emplace(path);
                                 file->Write(ks::WavHeader(shape.Format, static_cast<size_t>(bytes), shape.ValidBits));
                               },
                               [&](const uint8_t* data, size_t length) {
                                 file->Write({data, length});
                                 sent.Recorded(data, length);
                               }};
  // Example: 2.5 seconds becomes 2500 ms.
  const auto durationMs = static_cast<ULONG>(std::lround(seconds * 1000));
  ks::TransferResult result;
  {
    const ScopedTaps taps(model, true,
                          [&](uint8_t endpoint, const StreamingFormat& format, const uint8_t* data, uint32_t length) {
                            sent.Add(endpoint, format, data, length);
                          });
    result = ks::RecordWav(capture, durationMs, &audio, std::nullopt, kHostBufferMs, sink);
  }
  // The file of a failed recording is discarded. A successful recording whose close reports an
  // error becomes a failure that keeps the byte count.
  if (file && !NT_SUCCESS(result.Status)) file->Discard();
  if (file && NT_SUCCESS(result.Status) && !file->Close().empty()) {
    result = {STATUS_UNSUCCESSFUL, "cannot write " + path, result.Bytes};
  }
  ordered_json section = TransferSection(path, result);
  // A failed section carries no format or comparison.
  if (!NT_SUCCESS(result.Status)) return section;
  section["format"] = FormatSection(audio.Format);
  // Runs after the taps are gone, so the packets have stopped, as Finish requires.
  const RecordingMatch match = sent.Finish();
  section["bit_exact"] = match.exact;
  section["frames_compared"] = match.framesCompared;
  section["frames_delivered"] = ClientFrames(audio.Format, result.Bytes);
  section["frames_at_device"] = sent.Frames();
  return section;
}

ordered_json SendFromDevice(UsbDeviceModel& model, const std::vector<uint8_t>& captureEndpoints,
                            const std::string& path) {
  ordered_json section = {{"file", path}};
  const ks::WavResult file = ks::ReadWavFile(path);
  std::vector<double> samples;
  if (!file.Audio || !DecodeSamples(file.Audio->Format, file.Audio->Data.data(), file.Audio->Data.size(), &samples) ||
      samples.empty()) {
    section["error"] = file.Audio ? "the file holds no PCM or float samples" : path + ": " + file.Error;
    return section;
  }
  auto source = std::make_shared<Signal::Source>();
  source->channels = file.Audio->Format.nChannels;
  // 2^31 maps samples in [-1, 1] to left-justified 32-bit values. 0.5 becomes 1073741824; 1.0
  // would be 2^31 and is clamped to 2147483647; -1.0 becomes -2147483648.
  constexpr double kLeftJustified = 2147483648.0;
  for (double sample : samples) {
    source->samples.push_back(
        static_cast<int32_t>(std::clamp(sample * kLeftJustified, -kLeftJustified, kLeftJustified - 1)));
  }
  // Each listed endpoint gets its own Signal::Samples over the one shared source.
  for (uint8_t endpoint : captureEndpoints) model.Endpoints().SetSignal(endpoint, Signal::Samples(source));
  section["channels"] = source->channels;
  // Counts interleaved frames: the sample count divided by the channels.
  section["frames"] = samples.size() / source->channels;
  section["endpoints"] = captureEndpoints.size();
  return section;
}

}  // namespace testbed
