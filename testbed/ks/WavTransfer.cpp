/*
 * Plays a WAV file through a WaveRT render pin and records one from a capture pin, driving a
 * WaveRTClient one millisecond at a time. Formats are found by asking the miniport's first pin,
 * through its first data range, for one exact shape by intersection. Render first tries the file's
 * own shape; failing that, it tries the engine's own format at the file's channels and rate and
 * converts the samples to it. Each loop is bounded by the audio's duration plus the buffer and a
 * grace period. The result reports the status, a message and the bytes moved.
 */
#include "WavTransfer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include <testing/platform.h>

#include "KsClient.h"
#include "devices/SampleFormat.h"

namespace testbed::ks {
namespace {

// Slack added to every wait limit so a slow device or busy machine is not cut off at the exact
// duration.
constexpr ULONG kGraceMs = 2000;
// Played past the file so its end reaches the device.
constexpr ULONG kDrainMs = 50;

// Under the virtual clock the device only moves when time is advanced, so advancing is what lets
// each poll see progress; otherwise a real millisecond passes.
void WaitOneMs() {
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    platform::AdvanceMs(1);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The status is printed as eight hex digits after the step's name; Bytes is 0.
TransferResult Failed(NTSTATUS status, const char* what) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s failed 0x%08X", what, static_cast<unsigned>(status));
  return {status, text, 0};
}

// Rounded up by one millisecond: 48000 bytes at 192000 B/s give 250 + 1 = 251 ms. A zero rate
// gives 0.
ULONG DurationMs(uint64_t bytes, ULONG bytesPerSecond) {
  return bytesPerSecond == 0 ? 0 : static_cast<ULONG>(bytes * 1000 / bytesPerSecond + 1);
}

WAVEFORMATEX PlainFormat(WORD tag, ULONG channels, ULONG rate, ULONG bits) {
  WAVEFORMATEX format = {};
  format.wFormatTag = tag;
  format.nChannels = static_cast<WORD>(channels);
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = static_cast<WORD>(bits);
  // Bits round up to whole bytes: 2 channels of 24 bits give a 6-byte block, 288000 B/s at 48000
  // Hz.
  format.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// Only pin 0 and its first range are looked at; null when there is no description, no pin, no
// range, or a range too small for an audio range.
const KSDATARANGE_AUDIO* FirstAudioRange(IMiniportWaveRT* miniport) {
  PPCFILTER_DESCRIPTOR filter = nullptr;
  if (miniport == nullptr || !NT_SUCCESS(miniport->GetDescription(&filter)) || filter->PinCount == 0) {
    return nullptr;
  }
  const KSPIN_DESCRIPTOR& pin = filter->Pins[0].KsPinDescriptor;
  if (pin.DataRangesCount == 0 || pin.DataRanges[0]->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
    return nullptr;
  }
  return reinterpret_cast<const KSDATARANGE_AUDIO*>(pin.DataRanges[0]);
}

// The format intersection grants a client asking for exactly this shape of the range's sample
// type, in a form the testbed reads.
std::optional<WAVEFORMATEXTENSIBLE> Granted(IMiniportWaveRT* miniport, const KSDATARANGE_AUDIO& range, ULONG channels,
                                            ULONG rate, ULONG validBits) {
  // The client's range narrows channels, bits and rate to single values, so the intersection can
  // only return that one shape.
  KSDATARANGE_AUDIO client = range;
  client.DataRange.Flags = 0;
  client.MaximumChannels = channels;
  client.MinimumBitsPerSample = client.MaximumBitsPerSample = validBits;
  client.MinimumSampleFrequency = client.MaximumSampleFrequency = rate;
  platform::ks::WaveRTPin pin(miniport);
  std::vector<UCHAR> granted;
  if (!NT_SUCCESS(pin.Intersect(client, &granted)) || granted.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
    return std::nullopt;
  }
  WAVEFORMATEXTENSIBLE format = {};
  // A plain WAVEFORMATEX reply fills only its part; the extensible tail stays zero.
  std::memcpy(&format, granted.data() + sizeof(KSDATAFORMAT),
              std::min(sizeof(format), granted.size() - sizeof(KSDATAFORMAT)));
  // Rejects a reply whose sample type ClientSampleFormat does not recognise, or one with other
  // channels or rate than asked.
  if (!ClientSampleFormat(format).Known() || format.Format.nChannels != channels ||
      format.Format.nSamplesPerSec != rate) {
    return std::nullopt;
  }
  return format;
}

// The engine's own format of that many channels at that rate: the first the pin's first range
// grants at its highest depth, then at its lowest.
std::optional<WAVEFORMATEXTENSIBLE> OwnFormat(IMiniportWaveRT* miniport, ULONG channels, ULONG rate) {
  const KSDATARANGE_AUDIO* range = FirstAudioRange(miniport);
  if (range == nullptr) return std::nullopt;
  // Only the two ends are tried: a 16-to-32-bit range asks for 32, then 16; depths in between are
  // not.
  for (ULONG depth : {range->MaximumBitsPerSample, range->MinimumBitsPerSample}) {
    if (auto format = Granted(miniport, *range, channels, rate, depth)) return format;
  }
  return std::nullopt;
}

WORD ValidBitsOf(const WAVEFORMATEXTENSIBLE& format) {
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE ? format.Samples.wValidBitsPerSample
                                                            : format.Format.wBitsPerSample;
}

// The file's own shape (container, valid bits) in what the pin grants for its valid bits: a
// range says valid bits only, so intersection alone cannot reach a container wider than them.
std::optional<WAVEFORMATEXTENSIBLE> FileFormat(IMiniportWaveRT* miniport, const WavAudio& audio) {
  const KSDATARANGE_AUDIO* range = FirstAudioRange(miniport);
  if (range == nullptr) return std::nullopt;
  KSDATARANGE_AUDIO typed = *range;
  // The sub-format is set from the file's tag, so the pin is asked for the file's sample type
  // rather than the range's own.
  INIT_WAVEFORMATEX_GUID(&typed.DataRange.SubFormat, audio.Format.wFormatTag);
  const WORD validBits = audio.ValidBits != 0 ? audio.ValidBits : audio.Format.wBitsPerSample;
  auto format = Granted(miniport, typed, audio.Format.nChannels, audio.Format.nSamplesPerSec, validBits);
  // PCM must stay PCM and float stay float.
  if (!format || ClientSampleFormat(*format).kind != ClientSampleFormat(audio.Format).kind) return std::nullopt;
  // The container is forced back to the file's: 24 valid bits in 32 at 2 channels and 48000 Hz
  // give bits 32, block 8 and 384000 B/s.
  format->Format.wBitsPerSample = audio.Format.wBitsPerSample;
  format->Format.nBlockAlign = audio.Format.nBlockAlign;
  format->Format.nAvgBytesPerSec = audio.Format.nBlockAlign * audio.Format.nSamplesPerSec;
  if (format->Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) format->Samples.wValidBitsPerSample = validBits;
  return format;
}

// A sample in another form: PCM left-justified in its container and cut to its valid bits, float
// as the same share of full scale.
void ConvertSample(const SampleFormat& from, const uint8_t* in, const SampleFormat& to, WORD validBits, uint8_t* out) {
  const double share = from.Decode(in);
  if (to.kind == SampleKind::Float) {
    const auto value = static_cast<float>(share);
    std::memcpy(out, &value, sizeof(value));
    return;
  }
  // Full scale for the container: 2 bytes give scale 32768 and top 32767, so 1.0 clamps to 32767.
  const double scale = std::ldexp(1.0, 8 * to.bytes - 1);
  const auto top = static_cast<int64_t>(scale) - 1;
  auto value = std::clamp(static_cast<int64_t>(std::llround(share * scale)), -top - 1, top);
  // Bits below the valid ones are cleared: 12 valid bits in 16 drop 4, so 32767 becomes 32752.
  // Valid bits are held between 1 and the container size.
  const int dropped = 8 * to.bytes - std::clamp<int>(validBits, 1, 8 * to.bytes);
  value &= ~((int64_t{1} << dropped) - 1);
  to.PutInteger(out, value);
}

}  // namespace

WavAudio WavShape(const WAVEFORMATEXTENSIBLE& format) {
  WavAudio shape;
  // Any extensible or integer form becomes a plain PCM or IEEE float tag; the container bits are
  // kept and ValidBits is 0 when they fill it.
  const WORD tag = ClientSampleFormat(format).kind == SampleKind::Float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  shape.Format = PlainFormat(tag, format.Format.nChannels, format.Format.nSamplesPerSec, format.Format.wBitsPerSample);
  const WORD validBits = ValidBitsOf(format);
  shape.ValidBits = validBits < format.Format.wBitsPerSample ? validBits : 0;
  return shape;
}

WavAudio ConvertAudio(const WavAudio& audio, const WAVEFORMATEXTENSIBLE& to) {
  const SampleFormat fromForm = ClientSampleFormat(audio.Format);
  const SampleFormat toForm = ClientSampleFormat(to);
  const WORD validBits = ValidBitsOf(to);
  WavAudio converted = WavShape(to);
  // Unknown sample types or a channel mismatch give the target shape with no data.
  if (!fromForm.Known() || !toForm.Known() || audio.Format.nChannels != to.Format.nChannels) return converted;
  // Counted in samples, not frames, so the interleaving and the rate carry over unchanged; a
  // partial trailing sample is dropped.
  const size_t samples = audio.Data.size() / fromForm.bytes;
  converted.Data.resize(samples * toForm.bytes);
  for (size_t i = 0; i < samples; ++i) {
    ConvertSample(fromForm, &audio.Data[i * fromForm.bytes], toForm, validBits, &converted.Data[i * toForm.bytes]);
  }
  return converted;
}

std::optional<WAVEFORMATEXTENSIBLE> EngineFormat(IMiniportWaveRT* miniport) {
  const KSDATARANGE_AUDIO* range = FirstAudioRange(miniport);
  if (range == nullptr) return std::nullopt;
  // Asks for the most channels, at the highest rate and then at the lowest.
  for (ULONG rate : {range->MaximumSampleFrequency, range->MinimumSampleFrequency}) {
    if (auto format = OwnFormat(miniport, range->MaximumChannels, rate)) return format;
  }
  return std::nullopt;
}

std::optional<WAVEFORMATEX> PreferredFormat(IMiniportWaveRT* miniport) {
  const auto format = EngineFormat(miniport);
  return format ? std::optional(WavShape(*format).Format) : std::nullopt;
}

// converted is set only when the fallback format opens. With no usable format at all the result is
// STATUS_NO_MATCH; if the exact open failed and no own format exists, its failure status is
// returned.
NTSTATUS OpenToPlay(WaveRTClient& client, IMiniportWaveRT* miniport, const WavAudio& file, ULONG bufferMs,
                    std::optional<WavAudio>* converted) {
  NTSTATUS status = STATUS_NO_MATCH;
  if (const auto exact = FileFormat(miniport, file)) status = client.OpenFormat(*exact, bufferMs);
  if (NT_SUCCESS(status)) return status;
  if (const auto own = OwnFormat(miniport, file.Format.nChannels, file.Format.nSamplesPerSec)) {
    status = client.OpenFormat(*own, bufferMs);
    if (NT_SUCCESS(status)) *converted = ConvertAudio(file, *own);
  }
  return status;
}

TransferResult PlayWav(IMiniportWaveRT* miniport, const WavAudio& file, ULONG bufferMs,
                       const std::function<void(const WavAudio&)>& opened) {
  WaveRTClient client(miniport, false);
  std::optional<WavAudio> converted;
  NTSTATUS status = OpenToPlay(client, miniport, file, bufferMs, &converted);
  if (!NT_SUCCESS(status)) {
    return Failed(status, "opening the render pin in the file's format");
  }
  // Points at the converted copy when there is one, which lives until this function returns.
  const WavAudio& audio = converted ? *converted : file;
  if (opened) opened(audio);
  const uint8_t* data = audio.Data.data();
  const size_t size = audio.Data.size();
  // Fills the buffer before RUN so playback starts on file audio rather than silence.
  size_t offset = client.Write(data, size);
  status = client.Run();
  if (!NT_SUCCESS(status)) {
    return Failed(status, "running the render pin");
  }
  // The granted format's byte rate: the file's own field is not checked.
  const ULONG limitMs = DurationMs(size, client.Format().Format.nAvgBytesPerSec) + bufferMs + kGraceMs;
  for (ULONG ms = 0; client.Completed() < size && ms < limitMs; ++ms) {
    WaitOneMs();
    // Once the whole file is taken the writes are empty, and the client plays silence behind it.
    offset += client.Write(data + offset, size - offset);
  }
  if (client.Completed() < size) {
    return {STATUS_IO_TIMEOUT, "the device stopped taking audio", client.Completed()};
  }
  // What the device gets lags what the driver pulls (effects look ahead, transfers are in
  // flight): the pin runs on in silence until that much more is pulled, however busy the machine.
  const uint64_t drained = size + uint64_t(client.Format().Format.nAvgBytesPerSec) * kDrainMs / 1000;
  // Runs for at most 2050 ms; missing the drained count is not reported as an error.
  for (ULONG ms = 0; client.Completed() < drained && ms < kDrainMs + kGraceMs; ++ms) {
    WaitOneMs();
    // An empty write still polls the position and keeps the buffer filled with silence.
    client.Write(nullptr, 0);
  }
  return {STATUS_SUCCESS, {}, size};
}

TransferResult RecordWav(IMiniportWaveRT* miniport, ULONG durationMs, WavAudio* audio,
                         std::optional<WAVEFORMATEX> format, ULONG bufferMs, const RecordSink& sink) {
  WaveRTClient client(miniport, true);
  NTSTATUS status = STATUS_NO_MATCH;
  // A caller's format is opened by shape through Open; without one, the engine's own format is
  // opened exactly.
  if (format) {
    status = client.Open(*format, bufferMs);
  } else if (const auto own = EngineFormat(miniport)) {
    status = client.OpenFormat(*own, bufferMs);
  } else {
    return {STATUS_NO_MATCH, "the capture pin grants no PCM or float format", 0};
  }
  if (!NT_SUCCESS(status)) {
    return Failed(status, "opening the capture pin");
  }
  const WavAudio shape = WavShape(client.Format());
  const WAVEFORMATEX& opened = shape.Format;
  const uint64_t wanted =
      uint64_t(opened.nAvgBytesPerSec) * durationMs / 1000 / opened.nBlockAlign * opened.nBlockAlign;
  audio->Format = opened;
  audio->ValidBits = shape.ValidBits;
  audio->Data.clear();
  if (sink.opened) sink.opened(shape, wanted);
  status = client.Run();
  if (!NT_SUCCESS(status)) {
    return Failed(status, "running the capture pin");
  }
  // Kept whole without a sink; with one, each piece goes to it, cut at the length asked.
  uint64_t taken = 0;
  std::vector<uint8_t> piece;
  // With an add sink, audio->Data stays empty and each millisecond's bytes go to the sink instead.
  std::vector<uint8_t>& into = sink.add ? piece : audio->Data;
  for (ULONG ms = 0; taken < wanted && ms < durationMs + bufferMs + kGraceMs; ++ms) {
    WaitOneMs();
    const size_t before = into.size();
    client.Read(&into);
    // Trims what overshoots, so the total never passes wanted.
    const uint64_t got = std::min<uint64_t>(into.size() - before, wanted - taken);
    into.resize(before + static_cast<size_t>(got));
    taken += got;
    if (sink.add) {
      // Called once every millisecond, even when nothing arrived and the piece is empty.
      sink.add(piece.data(), piece.size());
      piece.clear();
    }
  }
  if (taken < wanted) {
    // Reports the bytes taken so far alongside the timeout.
    return {STATUS_IO_TIMEOUT, "the device stopped delivering audio", taken};
  }
  return {STATUS_SUCCESS, {}, wanted};
}

TransferResult PlayWavFile(IMiniportWaveRT* miniport, const std::string& path) {
  const WavResult file = ReadWavFile(path);
  if (!file.Audio) {
    // A file that cannot be read or parsed fails as an invalid parameter, its message prefixed
    // with the path.
    return {STATUS_INVALID_PARAMETER, path + ": " + file.Error, 0};
  }
  return PlayWav(miniport, *file.Audio);
}

TransferResult RecordWavFile(IMiniportWaveRT* miniport, const std::string& path, ULONG durationMs,
                             std::optional<WAVEFORMATEX> format) {
  WavAudio audio;
  TransferResult result = RecordWav(miniport, durationMs, &audio, format);
  // The file is written only after a successful recording; a write failure keeps the recorded byte
  // count.
  if (NT_SUCCESS(result.Status) && !WriteWavFile(path, audio.Format, audio.Data, audio.ValidBits)) {
    result = {STATUS_UNSUCCESSFUL, "cannot write " + path, result.Bytes};
  }
  return result;
}

}  // namespace testbed::ks
