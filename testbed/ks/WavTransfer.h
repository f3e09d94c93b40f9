// Plays a WAV file through a WaveRT filter, or records one from it, as an application would:
// the format chosen by intersection, a cyclic buffer with notifications, RUN, positions polled
// once a millisecond until the device has moved every byte. On the virtual clock each poll
// advances time by a millisecond; on the real-time clock it sleeps one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <testing/ks_port.h>

#include "KsClient.h"
#include "WavFile.h"

namespace testbed::ks {

struct TransferResult {
  NTSTATUS Status = STATUS_SUCCESS;
  std::string Error;   // empty on success
  uint64_t Bytes = 0;  // bytes the device played or captured
};

constexpr ULONG kDefaultTransferBufferMs = 50;

// Returns once the device has played all of the audio (or after its length plus two seconds), in
// the format OpenToPlay opens; `opened` gets the audio as it is played, before the pin runs.
TransferResult PlayWav(IMiniportWaveRT* miniport, const WavAudio& audio, ULONG bufferMs = kDefaultTransferBufferMs,
                       const std::function<void(const WavAudio&)>& opened = {});
// Records durationMs of audio in the given format (the engine's own when empty: EngineFormat,
// its valid bits in the audio's ValidBits).
// With a sink the audio goes there as it arrives and the audio's Data stays empty: told the
// recording's format and length before the pin runs, then given each piece.
struct RecordSink {
  std::function<void(const WavAudio& shape, uint64_t bytes)> opened;
  std::function<void(const uint8_t* data, size_t length)> add;
};
TransferResult RecordWav(IMiniportWaveRT* miniport, ULONG durationMs, WavAudio* audio,
                         std::optional<WAVEFORMATEX> format = std::nullopt, ULONG bufferMs = kDefaultTransferBufferMs,
                         const RecordSink& sink = {});

TransferResult PlayWavFile(IMiniportWaveRT* miniport, const std::string& path);
TransferResult RecordWavFile(IMiniportWaveRT* miniport, const std::string& path, ULONG durationMs,
                             std::optional<WAVEFORMATEX> format = std::nullopt);

// The first format of the filter's streaming pin that intersection grants: the pin's first data
// range at its widest (most channels, highest rate and bits), then at its other corners, in the
// range's sample type (PCM or IEEE float).
std::optional<WAVEFORMATEXTENSIBLE> EngineFormat(IMiniportWaveRT* miniport);
// EngineFormat in the plain form a WAV file has it (its container's bits).
std::optional<WAVEFORMATEX> PreferredFormat(IMiniportWaveRT* miniport);

// Opens the client's render pin in the file's format (its container and valid bits) when the
// filter offers it, else in the engine's own at the file's channels and rate, leaving the file's
// samples converted to that in `converted`.
NTSTATUS OpenToPlay(WaveRTClient& client, IMiniportWaveRT* miniport, const WavAudio& file, ULONG bufferMs,
                    std::optional<WavAudio>* converted);

// A format's plain WAV form: its tag, container and, below the container, valid bits.
WavAudio WavShape(const WAVEFORMATEXTENSIBLE& format);
// The audio's samples in a format of the same channels: PCM left-justified in the container and
// cut to its valid bits, float as the same share of full scale. The result's Format is plain, its
// ValidBits those of `to` below the container; no samples when either form is unknown.
WavAudio ConvertAudio(const WavAudio& audio, const WAVEFORMATEXTENSIBLE& to);

}  // namespace testbed::ks
