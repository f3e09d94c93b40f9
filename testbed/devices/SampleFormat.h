// How samples are stored, the one description every reader and writer of audio in the testbed
// uses: the device model writing its capture signal, the meters, comparisons and recorders of
// driver-host and the KS client's silence. PCM of 1 to 4 bytes, signed or unsigned (offset by half
// the range: KS 8-bit PCM and the USB PCM8 format), and 32-bit IEEE float. A client's form comes
// from its wave format, the device's from its streaming setting: a USB Type I PCM sample of one
// byte is signed, so 8-bit audio differs between the two by its top bit.
#pragma once

#include <mmreg.h>

#include <cstdint>
#include <span>

namespace testbed {

struct StreamingFormat;

enum class SampleKind : uint8_t { Pcm, Float };

struct SampleFormat {
  SampleKind kind = SampleKind::Pcm;
  uint8_t bytes = 0;          // one sample's container; 0: no form the testbed reads
  bool offsetBinary = false;  // PCM stored unsigned, offset by half its range

  bool Known() const;
  // The sample as a share of full scale (PCM: of 2^(bits-1)).
  double Decode(const uint8_t* sample) const;
  // An integer sample of the container's signed range (PCM), or that share of 2^(bits-1) (float).
  void PutInteger(uint8_t* sample, int64_t value) const;
  // Silence over length bytes whose first is byte `offset` of the stream of samples.
  void FillSilence(uint8_t* data, size_t length, size_t offset = 0) const;
  bool IsSilence(const uint8_t* sample) const;
  bool operator==(const SampleFormat&) const = default;
};

// A client's form: WAVE_FORMAT_PCM (8-bit unsigned, wider signed) or 32-bit WAVE_FORMAT_IEEE_FLOAT,
// an extensible format by its sub-format; unknown otherwise.
SampleFormat ClientSampleFormat(const WAVEFORMATEX& format);
SampleFormat ClientSampleFormat(const WAVEFORMATEXTENSIBLE& format);
// What a streaming setting's endpoint carries.
SampleFormat WireSampleFormat(const StreamingFormat& format);

// Rewrites samples of one form in another of the same kind and container, in place (the 8-bit
// conversion a driver does between client and device); false, changing nothing, when they differ
// in kind or size or either is unknown.
bool ConvertSamples(const SampleFormat& from, const SampleFormat& to, std::span<uint8_t> data);

}  // namespace testbed
