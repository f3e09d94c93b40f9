#include "WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace testbed::ks {
namespace {

uint32_t Read32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void Append32(std::vector<uint8_t>& out, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
}

void AppendTag(std::vector<uint8_t>& out, const char (&tag)[5]) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(tag[i]));
}

constexpr size_t kChunkHeader = 8;
constexpr size_t kRiffHeader = 12;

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
  while (bytes.size() - offset >= kChunkHeader) {
    const uint8_t* chunk = bytes.data() + offset;
    const uint64_t size = Read32(chunk + 4);
    if (size > bytes.size() - offset - kChunkHeader) {
      return {std::nullopt, "a chunk runs past the end of the file"};
    }
    const uint8_t* body = chunk + kChunkHeader;
    if (std::memcmp(chunk, "fmt ", 4) == 0) {
      if (size < 16) {
        return {std::nullopt, "the format chunk is too short"};
      }
      std::memcpy(&audio.Format, body, 16);
      audio.Format.cbSize = 0;
      haveFormat = true;
    } else if (std::memcmp(chunk, "data", 4) == 0) {
      audio.Data.assign(body, body + size);
      haveData = true;
    }
    offset += kChunkHeader + size + (size & 1);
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
  audio.Data.resize(audio.Data.size() / audio.Format.nBlockAlign * audio.Format.nBlockAlign);
  return {std::move(audio), {}};
}

std::vector<uint8_t> WriteWav(const WAVEFORMATEX& format, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> out;
  AppendTag(out, "RIFF");
  Append32(out, static_cast<uint32_t>(4 + kChunkHeader + 16 + kChunkHeader + data.size()));
  AppendTag(out, "WAVE");
  AppendTag(out, "fmt ");
  Append32(out, 16);
  const auto* raw = reinterpret_cast<const uint8_t*>(&format);
  out.insert(out.end(), raw, raw + 16);
  AppendTag(out, "data");
  Append32(out, static_cast<uint32_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

WavResult ReadWavFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    return {std::nullopt, "cannot open " + path};
  }
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return ParseWav(bytes);
}

bool WriteWavFile(const std::string& path, const WAVEFORMATEX& format, const std::vector<uint8_t>& data) {
  std::ofstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes = WriteWav(format, data);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace testbed::ks
