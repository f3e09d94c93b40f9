// Plays a WAV file through a WaveRT filter, or records one from it, as an application would:
// the format chosen by intersection, a cyclic buffer with notifications, RUN, positions polled
// once a millisecond until the device has moved every byte. On the virtual clock each poll
// advances time by a millisecond; on the real-time clock it sleeps one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <testing/ks_port.h>

#include "WavFile.h"

namespace testbed::ks {

struct TransferResult {
  NTSTATUS Status = STATUS_SUCCESS;
  std::string Error;   // empty on success
  uint64_t Bytes = 0;  // bytes the device played or captured
};

constexpr ULONG kDefaultTransferBufferMs = 50;

// Returns once the device has played all of the audio (or after its length plus two seconds).
TransferResult PlayWav(IMiniportWaveRT* miniport, const WavAudio& audio, ULONG bufferMs = kDefaultTransferBufferMs);
// Records durationMs of audio in the given format (the filter's preferred one when empty).
TransferResult RecordWav(IMiniportWaveRT* miniport, ULONG durationMs, WavAudio* audio,
                         std::optional<WAVEFORMATEX> format = std::nullopt, ULONG bufferMs = kDefaultTransferBufferMs);

TransferResult PlayWavFile(IMiniportWaveRT* miniport, const std::string& path);
TransferResult RecordWavFile(IMiniportWaveRT* miniport, const std::string& path, ULONG durationMs,
                             std::optional<WAVEFORMATEX> format = std::nullopt);

// The first format of the filter's streaming pin that intersection grants: the pin's first data
// range at its widest (most channels, highest rate and bits), then at its other corners, in the
// range's sample type (PCM or IEEE float).
std::optional<WAVEFORMATEX> PreferredFormat(IMiniportWaveRT* miniport);

}  // namespace testbed::ks
