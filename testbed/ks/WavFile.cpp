/*
 * Reads and writes RIFF/WAVE files in memory. ParseWav walks the chunks after the 12-byte RIFF
 * header, fills a WavAudio from the format and data chunks and cuts the data to whole blocks.
 * WavHeader builds the chunks in the other direction, and WriteWav appends the audio to them.
 * ReadWavFile and WriteWavFile only add file input and output around those two. All multi-byte
 * fields are little-endian, read and written byte by byte so the host's byte order does not
 * matter.
 */
#include "WavFile.h"

#include <cstring>

#include "devices/FileBytes.h"

namespace testbed::ks {
namespace {

// Little-endian: the bytes 10 00 00 00 read as 16.
uint32_t Read32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

void Append16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

constexpr size_t kChunkHeader = 8;
constexpr size_t kRiffHeader = 12;
constexpr size_t kPlainFormatBytes = 16;
// WAVEFORMATEX, cbSize 22, valid bits, channel mask, sub-format GUID.
constexpr size_t kExtensibleFormatBytes = 40;
// Offsets inside the format chunk body: cbSize follows the 16 plain bytes, then valid bits, a
// 4-byte channel mask at 20, and the sub-format GUID at 24.
constexpr size_t kExtensibleSizeOffset = 16;
constexpr size_t kValidBitsOffset = 18;
constexpr size_t kSubFormatOffset = 24;
// The tail every KS sub-format GUID built from a format tag shares.
constexpr uint8_t kTagGuidTail[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Reads the format chunk; an extensible one gives its sub-format's tag. Empty when it holds none.
std::string ReadFormat(const uint8_t* body, uint64_t size, WavAudio& audio) {
  // The 16 bytes copied are the WAVEFORMATEX fields before cbSize.
  if (size < kPlainFormatBytes) return "the format chunk is too short";
  std::memcpy(&audio.Format, body, kPlainFormatBytes);
  // Zeroed so the held format never claims extension bytes, whatever a later or earlier chunk set.
  audio.Format.cbSize = 0;
  if (audio.Format.wFormatTag != WAVE_FORMAT_EXTENSIBLE) return {};
  // An extensible chunk needs all 40 bytes and a cbSize of at least 22 (40 - 18).
  if (size < kExtensibleFormatBytes || Read16(body + kExtensibleSizeOffset) < kExtensibleFormatBytes - 18) {
    return "the extensible format chunk is too short";
  }
  // The first two GUID bytes carry the tag; only the 14 bytes after them are compared with the
  // shared tail.
  if (std::memcmp(body + kSubFormatOffset + 2, kTagGuidTail, sizeof(kTagGuidTail)) != 0) {
    return "the extensible format's sub-format is not a wave format tag";
  }
  // Replaces WAVE_FORMAT_EXTENSIBLE with the sub-format's tag, so callers see the sample type
  // directly.
  audio.Format.wFormatTag = Read16(body + kSubFormatOffset);
  audio.ValidBits = Read16(body + kValidBitsOffset);
  if (audio.ValidBits > audio.Format.wBitsPerSample) {
    return "the extensible format has more valid bits than bits";
  }
  return {};
}

}  // namespace

WavResult ParseWav(const std::vector<uint8_t>& bytes) {
  if (bytes.size() < kRiffHeader || std::memcmp(bytes.data(), "RIFF", 4) != 0 ||
      std::memcmp(bytes.data() + 8, "WAVE", 4) != 0) {
    return {std::nullopt, "not a RIFF/WAVE file"};
  }
  WavAudio audio;
  bool haveFormat = false;
  bool haveData = false;
  size_t offset = kRiffHeader;
  // Stops once fewer than 8 bytes remain; a trailing fragment shorter than a chunk header is
  // ignored.
  while (bytes.size() - offset >= kChunkHeader) {
    const uint8_t* chunk = bytes.data() + offset;
    const uint64_t size = Read32(chunk + 4);
    // Compared as 64-bit against what is left after the header, so a size near 4 GiB cannot wrap
    // the check.
    if (size > bytes.size() - offset - kChunkHeader) {
      return {std::nullopt, "a chunk runs past the end of the file"};
    }
    const uint8_t* body = chunk + kChunkHeader;
    // A repeated fmt or data chunk replaces the earlier one; chunks with other tags are skipped.
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      const std::string error = ReadFormat(body, size, audio);
      if (!error.empty()) return {std::nullopt, error};
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      audio.Data.assign(body, body + size);
      haveData = true;
    }
    // Odd chunks carry one pad byte: a 5-byte chunk advances the offset by 8 + 5 + 1 = 14.
    offset += kChunkHeader + size + (size & 1);
    // Only a missing pad byte after an odd last chunk can push the offset past the end; the walk
    // ends there.
    if (offset > bytes.size()) {
      break;
    }
  }
  if (!haveFormat || !haveData) {
    return {std::nullopt, "the file has no format or no data chunk"};
  }
  if (audio.Format.nBlockAlign == 0 || audio.Format.nChannels == 0) {
    return {std::nullopt, "the format has no block size"};
  }
  // Drops a partial last frame: 1003 bytes with a 4-byte block keep 1000.
  audio.Data.resize(audio.Data.size() / audio.Format.nBlockAlign * audio.Format.nBlockAlign);
  return {std::move(audio), {}};
}

std::vector<uint8_t> WriteWav(const WAVEFORMATEX& format, const std::vector<uint8_t>& data, WORD validBits) {
  std::vector<uint8_t> out = WavHeader(format, data.size(), validBits);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

std::vector<uint8_t> WavHeader(const WAVEFORMATEX& format, size_t dataBytes, WORD validBits) {
  // Extensible only when the valid bits are set and narrower than the container, e.g. 24 in 32; 0
  // or equal writes a plain 16-byte chunk.
  const bool extensible = validBits != 0 && validBits < format.wBitsPerSample;
  const size_t formatBytes = extensible ? kExtensibleFormatBytes : kPlainFormatBytes;
  std::vector<uint8_t> out;
  AppendTag(out, "RIFF");
  // RIFF size counts "WAVE", both chunk headers, the format bytes and the audio: 36 + dataBytes
  // plain, 60 + dataBytes extensible.
  Append32(out, static_cast<uint32_t>(4 + kChunkHeader + formatBytes + kChunkHeader + dataBytes));
  AppendTag(out, "WAVE");
  AppendTag(out, "fmt ");
  Append32(out, static_cast<uint32_t>(formatBytes));
  WAVEFORMATEX header = format;
  if (extensible) header.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  // Copies the raw struct bytes, which match the chunk's field order; cbSize is not copied and is
  // written only for the extensible form.
  const auto* raw = reinterpret_cast<const uint8_t*>(&header);
  out.insert(out.end(), raw, raw + kPlainFormatBytes);
  if (extensible) {
    Append16(out, static_cast<uint16_t>(kExtensibleFormatBytes - 18));
    Append16(out, validBits);
    Append32(out, 0);  // no channel mask
    // Sub-format: the real tag in its first two bytes, then the shared tail.
    Append16(out, format.wFormatTag);
    out.insert(out.end(), std::begin(kTagGuidTail), std::end(kTagGuidTail));
  }
  AppendTag(out, "data");
  Append32(out, static_cast<uint32_t>(dataBytes));
  return out;
}

WavResult ReadWavFile(const std::string& path) {
  // A RIFF file's sizes are 32-bit: no WAV file is longer.
  constexpr size_t kMaxWavBytes = size_t{0xFFFFFFFF} + 8;
  // The eight extra bytes cover the RIFF tag and size field, which the 32-bit size does not count.
  const FileBytesResult file = ReadFileBytes(path, kMaxWavBytes);
  if (!file.bytes) return {std::nullopt, file.error};
  return ParseWav(*file.bytes);
}

bool WriteWavFile(const std::string& path, const WAVEFORMATEX& format, const std::vector<uint8_t>& data,
                  WORD validBits) {
  // An empty result from WriteFileBytes counts as success.
  return WriteFileBytes(path, WriteWav(format, data, validBits)).empty();
}

}  // namespace testbed::ks
