/*
 * Turns stored sample bytes into numbers and back for the forms a SampleFormat describes. Pcm and
 * Float build a form only for supported container sizes; anything else gets the default, whose
 * bytes of 0 makes Known false. Decode and PutInteger scale by 2^(bits-1), reading and writing PCM
 * little-endian. Offset binary is handled by flipping the top bit. ClientSampleFormat derives the
 * container from the block alignment per channel. It resolves an extensible format to a plain tag
 * through its sub-format and then takes the plain path. ConvertSamples changes only the top bits,
 * so it does nothing when both sides already agree.
 */
#include "SampleFormat.h"

#include <ksmedia.h>

#include <cmath>
#include <cstring>

#include "AudioFunction.h"

namespace testbed {
namespace {

constexpr uint8_t kFloatBytes = sizeof(float);
constexpr uint8_t kMaxPcmBytes = 4;
constexpr uint8_t kTopBit = 0x80;

int64_t ReadSigned(const uint8_t* p, size_t bytes) {
  uint64_t raw = 0;
  // Bytes are assembled little-endian; shifting the value to the top and arithmetic-shifting back
  // sign-extends it. For 2 bytes {0x00, 0x80}, raw is 0x8000, which becomes -32768.
  for (size_t i = 0; i < bytes; ++i) raw |= uint64_t{p[i]} << (8 * i);
  const unsigned shift = static_cast<unsigned>(64 - 8 * bytes);
  return static_cast<int64_t>(raw << shift) >> shift;
}

// 2^(bits-1) of a container: PCM's full scale, and the scale of a float's integer form.
double HalfRange(size_t bytes) { return std::ldexp(1.0, static_cast<int>(8 * bytes - 1)); }

SampleFormat Pcm(uint8_t bytes, bool offsetBinary) {
  // PCM containers of 1 to 4 bytes only.
  return bytes >= 1 && bytes <= kMaxPcmBytes ? SampleFormat{SampleKind::Pcm, bytes, offsetBinary} : SampleFormat{};
}

SampleFormat Float(uint8_t bytes) {
  return bytes == kFloatBytes ? SampleFormat{SampleKind::Float, bytes, false} : SampleFormat{};
}

}  // namespace

bool SampleFormat::Known() const { return bytes != 0; }

double SampleFormat::Decode(const uint8_t* sample) const {
  if (kind == SampleKind::Float) {
    float value = 0;
    std::memcpy(&value, sample, sizeof(value));
    return value;
  }
  int64_t value = ReadSigned(sample, bytes);
  // Flipping the top bit moves unsigned to signed. For 8-bit, 0x80 reads -128 and becomes 0
  // (silence), 0xFF becomes 127 (127/128), and 0x00 becomes -128 (-1.0).
  if (offsetBinary) value ^= int64_t{-1} << (8 * bytes - 1);  // the top bit, sign-extended
  return static_cast<double>(value) / HalfRange(bytes);
}

void SampleFormat::PutInteger(uint8_t* sample, int64_t value) const {
  if (kind == SampleKind::Float) {
    // Float stores value / 2^31 for a 4-byte container; for example, 2^30 is stored as 0.5.
    const auto share = static_cast<float>(static_cast<double>(value) / HalfRange(bytes));
    std::memcpy(sample, &share, sizeof(share));
    return;
  }
  const auto raw = static_cast<uint64_t>(value);
  // Only the low `bytes` bytes of the two's-complement value are kept.
  for (size_t i = 0; i < bytes; ++i) sample[i] = static_cast<uint8_t>(raw >> (8 * i));
  // For 8-bit offset binary, -128 becomes 0x00 and 0 becomes 0x80.
  if (offsetBinary) sample[bytes - 1] ^= kTopBit;
}

void SampleFormat::FillSilence(uint8_t* data, size_t length, size_t offset) const {
  std::memset(data, 0, length);
  if (!offsetBinary || bytes == 0) return;
  const size_t top = bytes - 1;
  // Starts at the first most-significant byte within the slice. For 2-byte samples at offset 1, (1
  // + 2 - 1) % 2 is 0, because the slice's first byte is a sample's top byte. At offset 0 it
  // starts at 1.
  for (size_t at = (top + bytes - offset % bytes) % bytes; at < length; at += bytes) data[at] = kTopBit;
}

bool SampleFormat::IsSilence(const uint8_t* sample) const { return Decode(sample) == 0; }

SampleFormat ClientSampleFormat(const WAVEFORMATEX& format) {
  // For example, stereo 16-bit has nBlockAlign 4 over 2 channels, giving 2. Zero channels or an
  // uneven division gives 0, which is unknown.
  const auto bytes = static_cast<uint8_t>(
      format.nChannels != 0 && format.nBlockAlign % format.nChannels == 0 ? format.nBlockAlign / format.nChannels : 0);
  if (format.wFormatTag == WAVE_FORMAT_IEEE_FLOAT) return Float(bytes);
  // KS 8-bit PCM is unsigned, wider PCM signed.
  if (format.wFormatTag == WAVE_FORMAT_PCM) return Pcm(bytes, bytes == 1);
  return {};
}

SampleFormat ClientSampleFormat(const WAVEFORMATEXTENSIBLE& format) {
  if (format.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return ClientSampleFormat(format.Format);
  // Too small a cbSize means SubFormat is not part of the format, so it is not read.
  if (format.Format.cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return {};
  WAVEFORMATEX plain = format.Format;
  plain.wFormatTag = IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_PCM)          ? WAVE_FORMAT_PCM
                     : IsEqualGUID(format.SubFormat, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
                                                                                      : WAVE_FORMAT_UNKNOWN;
  return ClientSampleFormat(plain);
}

SampleFormat WireSampleFormat(const StreamingFormat& format) {
  if (format.kind == SampleKind::Float) return Float(format.subframeBytes);
  // A Type I PCM sample of one byte is signed unless the setting is PCM8.
  return Pcm(format.subframeBytes, format.subframeBytes == 1 && format.unsignedBytes);
}

bool ConvertSamples(const SampleFormat& from, const SampleFormat& to, std::span<uint8_t> data) {
  if (!from.Known() || from.kind != to.kind || from.bytes != to.bytes) return false;
  // Same storage on both sides: the bytes are already right.
  if (from.offsetBinary == to.offsetBinary) return true;
  // The top bit sits in each sample's last byte. 8-bit unsigned silence 0x80 becomes signed 0x00
  // and back. A trailing partial sample is left as is.
  for (size_t at = from.bytes - 1; at < data.size(); at += from.bytes) data[at] ^= kTopBit;
  return true;
}

}  // namespace testbed
