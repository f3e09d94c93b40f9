// RIFF/WAVE files of PCM audio, as the driver host plays and records them. A file is read
// whole and checked: chunk sizes stay inside the file, the format chunk holds a wave format
// (WAVE_FORMAT_EXTENSIBLE ones included: their sub-format gives the tag, their valid bits must
// fit the container and are what a pin is asked for).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <mmreg.h>

namespace testbed::ks {

struct WavAudio {
  WAVEFORMATEX Format = {};  // wFormatTag: the sample type, also for an extensible file
  std::vector<uint8_t> Data;
  WORD ValidBits = 0;  // an extensible file's valid bits; 0: the whole container
};

struct WavResult {
  std::optional<WavAudio> Audio;
  std::string Error;
};

WavResult ParseWav(const std::vector<uint8_t>& bytes);
// validBits below the container's bits writes an extensible format chunk that carries them.
std::vector<uint8_t> WriteWav(const WAVEFORMATEX& format, const std::vector<uint8_t>& data, WORD validBits = 0);

// The header of a WAV file of that many bytes of audio.
std::vector<uint8_t> WavHeader(const WAVEFORMATEX& format, size_t dataBytes, WORD validBits = 0);

WavResult ReadWavFile(const std::string& path);
bool WriteWavFile(const std::string& path, const WAVEFORMATEX& format, const std::vector<uint8_t>& data,
                  WORD validBits = 0);

}  // namespace testbed::ks
