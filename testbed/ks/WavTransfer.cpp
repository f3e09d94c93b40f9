#include "WavTransfer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <testing/platform.h>

#include "KsClient.h"
#include "devices/SampleFormat.h"

namespace testbed::ks {
namespace {

constexpr ULONG kGraceMs = 2000;
// Played past the file so its end reaches the device.
constexpr ULONG kDrainMs = 50;

void WaitOneMs() {
  if (platform::GetClockMode() == platform::ClockMode::Virtual) {
    platform::AdvanceMs(1);
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TransferResult Failed(NTSTATUS status, const char* what) {
  char text[96];
  std::snprintf(text, sizeof(text), "%s failed 0x%08X", what, static_cast<unsigned>(status));
  return {status, text, 0};
}

ULONG DurationMs(uint64_t bytes, ULONG bytesPerSecond) {
  return bytesPerSecond == 0 ? 0 : static_cast<ULONG>(bytes * 1000 / bytesPerSecond + 1);
}

WAVEFORMATEX PlainFormat(WORD tag, ULONG channels, ULONG rate, ULONG bits) {
  WAVEFORMATEX format = {};
  format.wFormatTag = tag;
  format.nChannels = static_cast<WORD>(channels);
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = static_cast<WORD>(bits);
  format.nBlockAlign = static_cast<WORD>(channels * ((bits + 7) / 8));
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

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

}  // namespace

std::optional<WAVEFORMATEX> PreferredFormat(IMiniportWaveRT* miniport) {
  const KSDATARANGE_AUDIO* range = FirstAudioRange(miniport);
  if (range == nullptr) {
    return std::nullopt;
  }
  const ULONG rates[] = {range->MaximumSampleFrequency, range->MinimumSampleFrequency};
  const ULONG bits[] = {range->MaximumBitsPerSample, range->MinimumBitsPerSample};
  platform::ks::WaveRTPin pin(miniport);
  for (ULONG rate : rates) {
    for (ULONG depth : bits) {
      KSDATARANGE_AUDIO client = *range;
      client.DataRange.Flags = 0;
      client.MinimumBitsPerSample = client.MaximumBitsPerSample = depth;
      client.MinimumSampleFrequency = client.MaximumSampleFrequency = rate;
      std::vector<UCHAR> granted;
      if (!NT_SUCCESS(pin.Intersect(client, &granted)) ||
          granted.size() < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX)) {
        continue;
      }
      WAVEFORMATEXTENSIBLE grantedFormat = {};
      std::memcpy(&grantedFormat, granted.data() + sizeof(KSDATAFORMAT),
                  std::min(sizeof(grantedFormat), granted.size() - sizeof(KSDATAFORMAT)));
      // The sample type the pin grants (PCM or float), in the plain form a WAV file has it.
      const SampleFormat form = ClientSampleFormat(grantedFormat);
      const WORD tag = form.kind == SampleKind::Float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
      const WAVEFORMATEX wanted = PlainFormat(tag, range->MaximumChannels, rate, depth);
      if (form.Known() && grantedFormat.Format.nBlockAlign == wanted.nBlockAlign) {
        return wanted;
      }
    }
  }
  return std::nullopt;
}

TransferResult PlayWav(IMiniportWaveRT* miniport, const WavAudio& audio, ULONG bufferMs) {
  WaveRTClient client(miniport, false);
  NTSTATUS status = client.Open(audio.Format, bufferMs, audio.ValidBits);
  if (!NT_SUCCESS(status)) {
    return Failed(status, "opening the render pin in the file's format");
  }
  const uint8_t* data = audio.Data.data();
  const size_t size = audio.Data.size();
  size_t offset = client.Write(data, size);
  status = client.Run();
  if (!NT_SUCCESS(status)) {
    return Failed(status, "running the render pin");
  }
  // The granted format's byte rate: the file's own field is not checked.
  const ULONG limitMs = DurationMs(size, client.Format().Format.nAvgBytesPerSec) + bufferMs + kGraceMs;
  for (ULONG ms = 0; client.Completed() < size && ms < limitMs; ++ms) {
    WaitOneMs();
    offset += client.Write(data + offset, size - offset);
  }
  if (client.Completed() < size) {
    return {STATUS_IO_TIMEOUT, "the device stopped taking audio", client.Completed()};
  }
  // What the device gets lags what the driver pulls (effects look ahead, transfers are in
  // flight): the pin runs on in silence until that much more is pulled, however busy the machine.
  const uint64_t drained = size + uint64_t(client.Format().Format.nAvgBytesPerSec) * kDrainMs / 1000;
  for (ULONG ms = 0; client.Completed() < drained && ms < kDrainMs + kGraceMs; ++ms) {
    WaitOneMs();
    client.Write(nullptr, 0);
  }
  return {STATUS_SUCCESS, {}, size};
}

TransferResult RecordWav(IMiniportWaveRT* miniport, ULONG durationMs, WavAudio* audio,
                         std::optional<WAVEFORMATEX> format, ULONG bufferMs) {
  if (!format) {
    format = PreferredFormat(miniport);
  }
  if (!format) {
    return {STATUS_NO_MATCH, "the capture pin grants no PCM or float format", 0};
  }
  WaveRTClient client(miniport, true);
  NTSTATUS status = client.Open(*format, bufferMs);
  if (!NT_SUCCESS(status)) {
    return Failed(status, "opening the capture pin");
  }
  status = client.Run();
  if (!NT_SUCCESS(status)) {
    return Failed(status, "running the capture pin");
  }
  const uint64_t wanted =
      uint64_t(format->nAvgBytesPerSec) * durationMs / 1000 / format->nBlockAlign * format->nBlockAlign;
  audio->Format = *format;
  audio->Data.clear();
  for (ULONG ms = 0; audio->Data.size() < wanted && ms < durationMs + bufferMs + kGraceMs; ++ms) {
    WaitOneMs();
    client.Read(&audio->Data);
  }
  if (audio->Data.size() < wanted) {
    return {STATUS_IO_TIMEOUT, "the device stopped delivering audio", audio->Data.size()};
  }
  audio->Data.resize(static_cast<size_t>(wanted));
  return {STATUS_SUCCESS, {}, wanted};
}

TransferResult PlayWavFile(IMiniportWaveRT* miniport, const std::string& path) {
  const WavResult file = ReadWavFile(path);
  if (!file.Audio) {
    return {STATUS_INVALID_PARAMETER, path + ": " + file.Error, 0};
  }
  return PlayWav(miniport, *file.Audio);
}

TransferResult RecordWavFile(IMiniportWaveRT* miniport, const std::string& path, ULONG durationMs,
                             std::optional<WAVEFORMATEX> format) {
  WavAudio audio;
  TransferResult result = RecordWav(miniport, durationMs, &audio, format);
  if (NT_SUCCESS(result.Status) && !WriteWavFile(path, audio.Format, audio.Data)) {
    result = {STATUS_UNSUCCESSFUL, "cannot write " + path, result.Bytes};
  }
  return result;
}

}  // namespace testbed::ks
