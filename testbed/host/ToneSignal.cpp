/*
 * Writes a sine tone into a caller's buffer in whatever wave format the client negotiated. Fill
 * first lays down the format's silence, then works out the container size, valid bits and sample
 * kind. It then overwrites each whole frame, copying one sample value to every channel through
 * WriteInteger or WriteFloat. frame_ carries the phase from one Fill call to the next.
 */
#include "ToneSignal.h"

#include <ksmedia.h>

#include <cmath>
#include <cstring>
#include <numbers>

#include "devices/SampleFormat.h"

namespace testbed {
namespace {

// Scales to the largest positive value that fits in validBits, then shifts into the container's
// top bits. Example: 24 valid bits in 4 bytes with sample 0.5 gives fullScale 8388607, which
// rounds to 4194304, times 256 is 1073741824, stored little-endian. For 8-bit samples, +1.0 gives
// 127 + 128 = 255 and -1.0 gives 1.
void WriteInteger(uint8_t* at, unsigned containerBytes, unsigned validBits, double sample) {
  const double fullScale = std::ldexp(1.0, static_cast<int>(validBits) - 1) - 1;
  auto value = static_cast<int64_t>(std::lround(sample * fullScale));
  value *= int64_t(1) << (containerBytes * 8 - validBits);
  if (containerBytes == 1) value += 128;  // 8-bit PCM is unsigned
  const auto bits = static_cast<uint64_t>(value);
  for (unsigned i = 0; i < containerBytes; ++i) at[i] = static_cast<uint8_t>(bits >> (8 * i));
}

// An 8-byte container gets a double and any other size gets a float, so Fill calls this only for 4
// or 8 bytes.
void WriteFloat(uint8_t* at, unsigned containerBytes, double sample) {
  if (containerBytes == sizeof(double)) {
    std::memcpy(at, &sample, sizeof(double));
  } else {
    const auto single = static_cast<float>(sample);
    std::memcpy(at, &single, sizeof(float));
  }
}

}  // namespace

bool IsFloatFormat(const WAVEFORMATEXTENSIBLE& format) {
  if (format.Format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return true;
  return format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Format.cbSize >= 22 &&
         IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
}

void ToneSignal::Fill(const WAVEFORMATEXTENSIBLE& format, uint8_t* bytes, size_t size) {
  const unsigned channels = format.Format.nChannels;
  const unsigned blockAlign = format.Format.nBlockAlign;
  // What the tone leaves (a partial frame, a format it cannot write) is the format's silence.
  ClientSampleFormat(format).FillSilence(bytes, size);
  // With no channels, a zero-byte container or no rate there is no frame to write, and the buffer
  // stays silent.
  if (channels == 0 || blockAlign < channels || format.Format.nSamplesPerSec == 0) return;
  const unsigned containerBytes = blockAlign / channels;
  const bool extensible = format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE && format.Format.cbSize >= 22;
  unsigned validBits = extensible && format.Samples.wValidBitsPerSample != 0 ? format.Samples.wValidBitsPerSample
                                                                             : format.Format.wBitsPerSample;
  if (validBits == 0 || validBits > containerBytes * 8) validBits = containerBytes * 8;
  const bool isFloat = IsFloatFormat(format);
  // Float samples need 4 or 8 bytes and integer samples at most 4; any other layout keeps the
  // silence written above.
  if (isFloat ? containerBytes != 4 && containerBytes != 8 : containerBytes > 4) return;
  // Converts dBFS to a linear factor: -6 gives about 0.501, and 0 gives full scale.
  const double amplitude = std::pow(10.0, level_ / 20.0);
  const double step = 2 * std::numbers::pi * frequency_ / format.Format.nSamplesPerSec;
  for (size_t at = 0; size - at >= blockAlign; at += blockAlign, ++frame_) {
    // The phase from a frame count that wraps at whole periods keeps its precision for hours.
    const double sample = amplitude * std::sin(step * static_cast<double>(frame_ % format.Format.nSamplesPerSec));
    for (unsigned c = 0; c < channels; ++c) {
      uint8_t* out = bytes + at + size_t(c) * containerBytes;
      if (isFloat) {
        WriteFloat(out, containerBytes, sample);
      } else {
        WriteInteger(out, containerBytes, validBits, sample);
      }
    }
  }
}

}  // namespace testbed
