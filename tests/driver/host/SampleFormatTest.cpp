// One description of sample formats for every meter, comparison, recorder and silence of the
// testbed: a level meter reads the device's wire in its own kind, width and sign, a recording is
// compared after the 8-bit conversion a driver does, and silence is the format's own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "devices/AudioEndpoints.h"
#include "devices/SampleFormat.h"
#include "host/DeviceAudio.h"

namespace {

using testbed::SampleFormat;
using testbed::SampleKind;
using testbed::StreamingFormat;

constexpr unsigned kChannels = 2;
constexpr unsigned kRate = 48000;
constexpr double kLevel = 0.25;  // -12.04 dBFS

// How a row stores a sample, written here apart from the testbed's own code.
struct Storage {
  SampleKind kind;
  unsigned bytes;
  bool offsetBinary;
};

void Store(const Storage& s, double value, std::vector<uint8_t>* out) {
  if (s.kind == SampleKind::Float) {
    const auto single = static_cast<float>(value);
    uint8_t bytes[4];
    std::memcpy(bytes, &single, 4);
    out->insert(out->end(), bytes, bytes + 4);
    return;
  }
  const double scale = std::ldexp(1.0, int(8 * s.bytes - 1));
  int64_t integer = std::llround(std::clamp(value * scale, -scale, scale - 1));
  if (s.offsetBinary) integer += int64_t(scale);
  for (unsigned b = 0; b < s.bytes; ++b) out->push_back(uint8_t(uint64_t(integer) >> (8 * b)));
}

// A second of each channel's test tone at kLevel, interleaved.
std::vector<uint8_t> Tones(const Storage& s) {
  std::vector<uint8_t> bytes;
  for (unsigned f = 0; f < kRate; ++f) {
    for (unsigned c = 0; c < kChannels; ++c) {
      Store(s, kLevel * std::sin(2 * M_PI * testbed::TestToneHz(c) * f / kRate), &bytes);
    }
  }
  return bytes;
}

WAVEFORMATEX ClientFormat(const Storage& s) {
  WAVEFORMATEX format = {};
  format.wFormatTag = s.kind == SampleKind::Float ? WAVE_FORMAT_IEEE_FLOAT : WAVE_FORMAT_PCM;
  format.nChannels = kChannels;
  format.nSamplesPerSec = kRate;
  format.wBitsPerSample = WORD(8 * s.bytes);
  format.nBlockAlign = WORD(kChannels * s.bytes);
  format.nAvgBytesPerSec = kRate * format.nBlockAlign;
  return format;
}

// A setting's format as the device model reads it from the descriptors.
StreamingFormat Wire(const Storage& s) {
  StreamingFormat format;
  format.channels = kChannels;
  format.subframeBytes = uint8_t(s.bytes);
  format.bits = uint8_t(8 * s.bytes);
  format.kind = s.kind;
  format.unsignedBytes = s.offsetBinary;
  return format;
}

struct FormatRow {
  const char* what;
  Storage client;  // the client's storage of the format (KS 8-bit PCM is unsigned)
  Storage wire;    // the device's
};

const FormatRow kRows[] = {
    {"8-bit PCM, signed on the wire", {SampleKind::Pcm, 1, true}, {SampleKind::Pcm, 1, false}},
    {"8-bit PCM8, unsigned on the wire", {SampleKind::Pcm, 1, true}, {SampleKind::Pcm, 1, true}},
    {"16-bit PCM", {SampleKind::Pcm, 2, false}, {SampleKind::Pcm, 2, false}},
    {"24-bit PCM", {SampleKind::Pcm, 3, false}, {SampleKind::Pcm, 3, false}},
    {"32-bit PCM", {SampleKind::Pcm, 4, false}, {SampleKind::Pcm, 4, false}},
    {"32-bit IEEE float", {SampleKind::Float, 4, false}, {SampleKind::Float, 4, false}},
};

// The device's packets of a played tone, metered in the wire's form, give each client channel at
// its file's level on its own device channel and the tone's peak, whatever the format.
TEST(SampleFormats, TheLevelMeterReadsTheWireInItsKindWidthAndSign) {
  for (const FormatRow& row : kRows) {
    SCOPED_TRACE(row.what);
    testbed::ks::WavAudio played{ClientFormat(row.client), Tones(row.client)};
    testbed::LevelMeter meter(played);
    const std::vector<uint8_t> wire = Tones(row.wire);
    const size_t packet = 48 * kChannels * row.wire.bytes;
    for (size_t at = 0; at < wire.size(); at += packet) {
      meter.Add(Wire(row.wire), wire.data() + at, uint32_t(std::min(packet, wire.size() - at)));
    }
    const auto section = meter.Section({0.0, 0.0});
    for (unsigned d = 0; d < kChannels; ++d) {
      ASSERT_TRUE(section["matrix_db"][d][d].is_number()) << section;
      EXPECT_NEAR(section["matrix_db"][d][d].get<double>(), 0, 0.05) << section;
      EXPECT_NEAR(section["peak_dbfs"][d].get<double>(), -12.04, 0.1) << section;
      const auto& other = section["matrix_db"][d][1 - d];
      EXPECT_TRUE(other.is_null() || other.get<double>() < -40) << section;
    }
    EXPECT_EQ(section["clicks"].size(), 0u) << section;
  }
}

// A recording is what the device sent once the driver's conversion is undone: 8-bit samples
// signed on the wire arrive unsigned. The same bytes unconverted, or a recording of another kind
// or width, are not exact.
TEST(SampleFormats, ARecordingIsComparedAfterTheDriversConversion) {
  for (const FormatRow& row : kRows) {
    SCOPED_TRACE(row.what);
    const std::vector<uint8_t> sent = Tones(row.wire);
    testbed::ks::WavAudio recorded{ClientFormat(row.client), Tones(row.client)};
    recorded.Data.resize(recorded.Data.size() / 2);
    const SampleFormat wire = testbed::WireSampleFormat(Wire(row.wire));
    EXPECT_TRUE(testbed::MatchRecording(recorded, sent, wire).exact);
    const bool converted = row.client.offsetBinary != row.wire.offsetBinary;
    testbed::ks::WavAudio passedThrough{recorded.Format, {sent.begin(), sent.begin() + recorded.Data.size()}};
    EXPECT_EQ(testbed::MatchRecording(passedThrough, sent, wire).exact, !converted);
    const SampleFormat otherWidth{row.wire.kind, uint8_t(row.wire.bytes == 4 ? 2 : row.wire.bytes + 1), false};
    EXPECT_FALSE(testbed::MatchRecording(recorded, sent, otherWidth).exact);
  }
}

// Silence is the format's own: 0x80 in an unsigned byte, zero elsewhere; a client's silence
// written from any offset keeps to its samples, and leading silence of a recording is recognised
// in the recording's form.
TEST(SampleFormats, SilenceIsEachFormatsOwn) {
  struct Row {
    WAVEFORMATEX format;
    std::vector<uint8_t> silence;  // of one frame
  } rows[] = {
      {ClientFormat({SampleKind::Pcm, 1, true}), {0x80, 0x80}},
      {ClientFormat({SampleKind::Pcm, 2, false}), {0, 0, 0, 0}},
      {ClientFormat({SampleKind::Pcm, 3, false}), {0, 0, 0, 0, 0, 0}},
      {ClientFormat({SampleKind::Float, 4, false}), std::vector<uint8_t>(8, 0)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.format.wBitsPerSample);
    const SampleFormat form = testbed::ClientSampleFormat(row.format);
    ASSERT_TRUE(form.Known());
    std::vector<uint8_t> frames(4 * row.format.nBlockAlign, 0x55);
    form.FillSilence(frames.data(), 1);  // a piece of the first sample
    form.FillSilence(frames.data() + 1, frames.size() - 1, 1);
    for (size_t at = 0; at < frames.size(); ++at) EXPECT_EQ(frames[at], row.silence[at % row.silence.size()]) << at;
    EXPECT_TRUE(form.IsSilence(frames.data()));
  }
  // 8-bit PCM8 on the wire is silent at 0x80 as the client is; signed 8-bit PCM at 0.
  EXPECT_TRUE(testbed::WireSampleFormat(Wire({SampleKind::Pcm, 1, true})).IsSilence(std::vector<uint8_t>{0x80}.data()));
  EXPECT_TRUE(testbed::WireSampleFormat(Wire({SampleKind::Pcm, 1, false})).IsSilence(std::vector<uint8_t>{0}.data()));
  // A client's 8-bit recording that begins with its silence is compared from its first sound.
  testbed::ks::WavAudio recorded{ClientFormat({SampleKind::Pcm, 1, true}), std::vector<uint8_t>(20, 0x80)};
  const std::vector<uint8_t> sound = {0x90, 0x70, 0xA0, 0x60};
  recorded.Data.insert(recorded.Data.end(), sound.begin(), sound.end());
  std::vector<uint8_t> sent = {0x10, 0xF0, 0x20, 0xE0};  // the same, signed
  const auto match = testbed::MatchRecording(recorded, sent, {SampleKind::Pcm, 1, false});
  EXPECT_TRUE(match.exact);
  EXPECT_EQ(match.framesCompared, 2u);
}

// The forms of client and wire formats as the testbed reads them; a format it does not read is
// unknown, and no conversion runs between formats of another kind or width.
TEST(SampleFormats, ClientAndWireFormsAndTheirConversion) {
  WAVEFORMATEX alaw = ClientFormat({SampleKind::Pcm, 1, true});
  alaw.wFormatTag = 0x0006;  // A-law
  EXPECT_FALSE(testbed::ClientSampleFormat(alaw).Known());
  EXPECT_FALSE(testbed::ClientSampleFormat(ClientFormat({SampleKind::Float, 2, false})).Known());
  EXPECT_FALSE(testbed::WireSampleFormat(Wire({SampleKind::Float, 3, false})).Known());
  EXPECT_EQ(testbed::WireSampleFormat(Wire({SampleKind::Pcm, 2, true})), (SampleFormat{SampleKind::Pcm, 2, false}))
      << "only a one-byte PCM8 sample is unsigned";
  std::vector<uint8_t> bytes = {0x00, 0x7F, 0x80, 0xFF};
  EXPECT_TRUE(testbed::ConvertSamples({SampleKind::Pcm, 1, false}, {SampleKind::Pcm, 1, true}, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
  EXPECT_FALSE(testbed::ConvertSamples({SampleKind::Pcm, 1, false}, {SampleKind::Pcm, 2, false}, bytes));
  EXPECT_FALSE(testbed::ConvertSamples({SampleKind::Pcm, 4, false}, {SampleKind::Float, 4, false}, bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x80, 0xFF, 0x00, 0x7F}));
}

// A float stream holding NaN or infinite samples has no level to give: the levels it spoils are
// null and the section says why and how many samples did it; a finite stream carries no note.
TEST(SampleFormats, TheLevelMeterNamesTheSamplesThatAreNotNumbers) {
  const Storage floats{SampleKind::Float, 4, false};
  struct Case {
    const char* what;
    std::vector<float> spoilers;  // written over the first samples of the tone
    const char* note;             // null: none
  };
  const Case cases[] = {
      {"finite", {}, nullptr},
      {"a NaN and an infinity", {NAN, INFINITY}, "NaN or infinite samples: 2 (the levels they reach are null)"},
      {"minus infinity", {-INFINITY}, "NaN or infinite samples: 1 (the levels they reach are null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const testbed::ks::WavAudio played{ClientFormat(floats), Tones(floats)};
    testbed::LevelMeter meter(played);
    std::vector<uint8_t> wire = Tones(floats);
    std::memcpy(wire.data(), c.spoilers.data(), c.spoilers.size() * sizeof(float));
    meter.Add(Wire(floats), wire.data(), uint32_t(wire.size()));
    const auto section = meter.Section({0.0, 0.0});
    if (c.note == nullptr) {
      EXPECT_FALSE(section.contains("note")) << section;
      EXPECT_TRUE(section["matrix_db"][0][0].is_number()) << section;
    } else {
      EXPECT_EQ(section.value("note", ""), c.note) << section;
    }
  }
}

}  // namespace
