// driver-host's own pieces: the tone it renders with, the data endpoint of each streaming
// interface, read from device descriptors that may be malformed, and the check that a recording
// is what the device sent.
#include <gtest/gtest.h>
#include <ksmedia.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devices/DeviceFile.h"
#include "devices/UsbDeviceModel.h"
#include "host/DeviceAudio.h"
#include "host/StreamPaths.h"
#include "host/ToneSignal.h"
#include "uac1/UacDescriptorBuilder.h"
#include "ExampleDeviceFiles.h"

namespace {

using testbed::StreamPath;

// Builds an extensible format whose block align and byte rate follow from channels and container
// alone. For example, 2 channels in a 32-bit container at 48000 Hz give nBlockAlign 8 and
// nAvgBytesPerSec 384000. The valid bits and subformat are set separately, and cbSize 22 is the
// size of the extensible fields that follow WAVEFORMATEX. The channel mask stays zero.
WAVEFORMATEXTENSIBLE Format(USHORT channels, ULONG rate, USHORT container, USHORT valid, const GUID& subFormat) {
  WAVEFORMATEXTENSIBLE format = {};
  format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
  format.Format.nChannels = channels;
  format.Format.nSamplesPerSec = rate;
  format.Format.wBitsPerSample = container;
  format.Format.nBlockAlign = USHORT(channels * container / 8);
  format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
  format.Format.cbSize = 22;
  format.Samples.wValidBitsPerSample = valid;
  format.SubFormat = subFormat;
  return format;
}

// One second of the tone, every channel's samples as doubles in [-1, 1).
std::vector<std::vector<double>> OneSecond(const WAVEFORMATEXTENSIBLE& format) {
  const unsigned channels = format.Format.nChannels;
  const unsigned bytes = format.Format.wBitsPerSample / 8;
  // Exactly one second of audio: the rate in frames times the bytes per frame.
  std::vector<uint8_t> data(size_t(format.Format.nSamplesPerSec) * format.Format.nBlockAlign);
  testbed::ToneSignal tone(997, -6);
  // In pieces that end inside a frame, as transfers may: the phase goes on across them.
  for (size_t at = 0; at < data.size();) {
    // Each piece is at most 44 frames' bytes, and the last piece is whatever remains. At 48000 Hz
    // that is 1090 full pieces and then 40 frames.
    const size_t piece = std::min<size_t>(data.size() - at, 4 * format.Format.nBlockAlign * 11);
    tone.Fill(format, data.data() + at, piece);
    at += piece;
  }
  std::vector<std::vector<double>> samples(channels);
  // Reads the buffer back frame by frame; channel c's sample starts c containers into its frame.
  for (size_t frame = 0; frame < format.Format.nSamplesPerSec; ++frame) {
    for (unsigned c = 0; c < channels; ++c) {
      const uint8_t* at = data.data() + frame * format.Format.nBlockAlign + c * bytes;
      // A float sample is read from the first four bytes of its container.
      if (testbed::IsFloatFormat(format)) {
        float value;
        std::memcpy(&value, at, sizeof(value));
        samples[c].push_back(value);
      } else {
        int64_t value = 0;
        // Assembles the container little-endian, lowest byte first.
        for (unsigned i = 0; i < bytes; ++i) value |= int64_t(at[i]) << (8 * i);
        value = value << (64 - 8 * bytes) >> (64 - 8 * bytes);  // sign-extend the container
        // Scales by 2^-(container bits - 1), so the full container maps to [-1, 1). For example,
        // 16-bit 0x4000 (16384) becomes 0.5. With 24 valid bits in 32, the scale still uses the
        // 32-bit container, because the zero low byte leaves the value unchanged.
        samples[c].push_back(std::ldexp(double(value), -int(8 * bytes - 1)));
      }
    }
  }
  return samples;
}

// Checks channel 0 over one second: its peak must be -6 dBFS within 0.01 dB, and its rising zero
// crossings must number 997 ± 1. Every other channel must then equal channel 0 sample for sample.
TEST(DriverHostTone, Is997HzAtMinus6DbfsOnEveryChannelInEveryFormat) {
  struct Row {
    const char* what;
    WAVEFORMATEXTENSIBLE format;
  };
  const Row rows[] = {
      {"16-bit stereo 48 kHz", Format(2, 48000, 16, 16, KSDATAFORMAT_SUBTYPE_PCM)},
      {"24-bit mono 44.1 kHz", Format(1, 44100, 24, 24, KSDATAFORMAT_SUBTYPE_PCM)},
      {"24 valid bits in 32", Format(2, 48000, 32, 24, KSDATAFORMAT_SUBTYPE_PCM)},
      {"float stereo 96 kHz", Format(2, 96000, 32, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const auto samples = OneSecond(row.format);
    double peak = 0;
    int rising = 0;
    for (size_t i = 1; i < samples[0].size(); ++i) {
      peak = std::max(peak, std::fabs(samples[0][i]));
      // Counts one crossing per cycle, from negative to zero or above. Where the phase starts can
      // add or lose one, hence the tolerance of 1.
      rising += samples[0][i - 1] < 0 && samples[0][i] >= 0;
    }
    EXPECT_NEAR(20 * std::log10(peak), -6.0, 0.01);
    EXPECT_NEAR(rising, 997, 1);
    for (const auto& channel : samples) EXPECT_EQ(channel, samples[0]);
  }
}

// A buffer of 83 bytes holds 10 whole 8-byte frames plus 3 bytes that make no frame. The 0xAA fill
// shows any byte Fill leaves unwritten.
TEST(DriverHostTone, LeavesUnusedLowBitsAndPartialFramesZero) {
  const WAVEFORMATEXTENSIBLE format = Format(2, 48000, 32, 24, KSDATAFORMAT_SUBTYPE_PCM);
  std::vector<uint8_t> data(8 * 10 + 3, 0xAA);
  testbed::ToneSignal(997, -6).Fill(format, data.data(), data.size());
  // Byte sample*4 is the least significant byte of each 32-bit little-endian sample. There are 20
  // samples: 10 frames of 2 channels. With 24 valid bits, that byte must be zero.
  for (size_t sample = 0; sample < 20; ++sample) EXPECT_EQ(data[sample * 4], 0) << sample;
  EXPECT_EQ(std::vector<uint8_t>(data.end() - 3, data.end()), std::vector<uint8_t>(3, 0));
}

// If the file fails to load, this records the failure and returns no paths, so the caller's size
// check fails instead of indexing into nothing.
std::vector<StreamPath> PathsOf(const char* deviceFile) {
  const auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(deviceFile));
  EXPECT_TRUE(loaded.file) << loaded.error;
  return loaded.file ? testbed::StreamPaths(loaded.file->configurationDescriptor) : std::vector<StreamPath>{};
}

// interface number, data endpoint (-1: none)
void ExpectPaths(const std::vector<StreamPath>& paths, const std::vector<std::pair<uint8_t, int>>& expected) {
  // ASSERT returns before the loop, so a count mismatch never indexes past either vector.
  ASSERT_EQ(paths.size(), expected.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(paths[i].interfaceNumber, expected[i].first) << i;
    if (expected[i].second < 0) {
      EXPECT_FALSE(paths[i].dataEndpoint.has_value()) << i;
    } else {
      EXPECT_EQ(paths[i].dataEndpoint, uint8_t(expected[i].second)) << i;
    }
  }
}

TEST(DriverHostStreamPaths, NameEachStreamingInterfacesDataEndpointNotItsFeedback) {
  // Both headsets expect their data endpoints, 0x01 out and 0x82 in, as the paths.
  ExpectPaths(PathsOf("uac1-feedback-headset.json"), {{1, 0x01}, {2, 0x82}});
  ExpectPaths(PathsOf("uac1-selector-headset.json"), {{1, 0x01}, {2, 0x82}});
}

// A terminal of ID 0 is a terminal like any: its streaming interface has a path, UAC1 and UAC2.
TEST(DriverHostStreamPaths, KeepAStreamingInterfaceWhoseTerminalLinkIsZero) {
  using uac1test::UacDescriptorBuilder;
  // The input terminal has ID 0, and AsGeneral(0) links the streaming interface's setting to it.
  const std::vector<uint8_t> uac1 = UacDescriptorBuilder()
                                        .AcInterface(0)
                                        .InputTerminal(0, 0x0101, 2)
                                        .OutputTerminal(3, 0x0301, 0)
                                        .AsInterface(1, 0)
                                        .AsInterface(1, 1, 1)
                                        .AsGeneral(0)
                                        .FormatTypeI(2, 2, 16, {48000})
                                        .IsoEndpoint(0x01, 196)
                                        .Build();
  ExpectPaths(testbed::StreamPaths(uac1), {{1, 0x01}});
  ExpectPaths(PathsOf("uac2-speaker-streaming-terminal-zero.json"), {{1, 0x01}});
  const testbed::AudioFunction function = testbed::ParseAudioFunction(uac1);
  EXPECT_EQ(testbed::DataEndpoints(function, false), std::vector<uint8_t>{0x01});
}

// On a load failure this records the error and returns a default DeviceFile, so the test goes on
// and fails at its own checks.
testbed::DeviceFile LoadExample(const char* name) {
  auto loaded = testbed::LoadDeviceFile(ExampleDevicePath(name));
  EXPECT_TRUE(loaded.file) << loaded.error;
  return loaded.file ? *loaded.file : testbed::DeviceFile{};
}

// A selected setting opens its own interface's data endpoint, not its feedback one; a
// zero-bandwidth or undeclared setting opens none. Every data endpoint of a direction is listed,
// a left-out wide capture interface's too.
TEST(DriverHostStreamPaths, NameTheDataEndpointOfTheSelectedSetting) {
  const testbed::DeviceFile file = LoadExample("uac2-line-input-behind-wide-capture.json");
  const testbed::AudioFunction function = testbed::ParseAudioFunction(file.configurationDescriptor);
  struct Row {
    uint8_t interfaceNumber;
    uint8_t alternate;
    int endpoint;  // -1: no path
    uint8_t channels;
  };
  // Rows 3/0, 3/2 and 9/1 expect no path: a zero-bandwidth setting, an undeclared one and an
  // interface the descriptors lack. Interface 1's two settings share endpoint 0x01 and 6 channels.
  const Row rows[] = {{1, 1, 0x01, 6}, {1, 2, 0x01, 6}, {2, 1, 0x83, 32}, {3, 1, 0x84, 1},
                      {3, 0, -1, 0},   {3, 2, -1, 0},   {9, 1, -1, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.interfaceNumber) + "/" + std::to_string(row.alternate));
    const std::optional<StreamPath> path = testbed::SelectedPath(function, row.interfaceNumber, row.alternate);
    ASSERT_EQ(path.has_value(), row.endpoint >= 0);
    if (!path) continue;
    EXPECT_EQ(path->interfaceNumber, row.interfaceNumber);
    EXPECT_EQ(path->dataEndpoint, uint8_t(row.endpoint));
    EXPECT_EQ(path->channels, row.channels);
  }
  // Both capture endpoints are listed, including 0x83 of interface 2, the wide capture interface.
  EXPECT_EQ(testbed::DataEndpoints(function, true), (std::vector<uint8_t>{0x83, 0x84}));
  EXPECT_EQ(testbed::DataEndpoints(function, false), std::vector<uint8_t>{0x01});
}

// The watch hears each setting the device takes, as it takes it, and nothing it refuses or
// after it is gone.
TEST(DriverHostStreamPaths, WatchTheSettingsTheDeviceTakes) {
  testbed::UsbDeviceModel model(LoadExample("uac2-line-input-behind-wide-capture.json"));
  auto select = [&](uint8_t interfaceNumber, uint8_t alternate) {
    // Sends the USB standard SET_INTERFACE request (recipient interface, bRequest 0x0B), with the
    // alternate setting as its value and the interface number as its index.
    return model.Request({0x01, 0x0B, alternate, interfaceNumber, 0}, {}).status;
  };
  std::vector<std::pair<uint8_t, uint8_t>> heard;
  {
    // The watch lives only inside this block, so the selection made after the block must not reach
    // heard.
    const testbed::SelectionWatch watch(
        model, [&](const StreamPath& path) { heard.emplace_back(path.interfaceNumber, *path.dataEndpoint); });
    // Interface 3 setting 1 is heard; setting 0 opens no path and is not heard.
    EXPECT_EQ(select(3, 1), testbed::ControlStatus::Ok);
    EXPECT_EQ(select(3, 0), testbed::ControlStatus::Ok);
    EXPECT_EQ(select(3, 5), testbed::ControlStatus::Stall);
    // Scripts the model to stall exactly this request, so a setting the descriptors declare is
    // still refused and must not be heard.
    model.Script({testbed::UsbDeviceModel::Matches({0x01, 0x0B, 1, 1, 0}), testbed::RequestScript::Action::Stall});
    EXPECT_EQ(select(1, 1), testbed::ControlStatus::Stall);
    EXPECT_EQ(select(2, 1), testbed::ControlStatus::Ok);
  }
  EXPECT_EQ(select(3, 1), testbed::ControlStatus::Ok);
  // Of all the selections, only 3/1 and 2/1 both succeeded and opened a data endpoint.
  EXPECT_EQ(heard, (std::vector<std::pair<uint8_t, uint8_t>>{{3, 0x84}, {2, 0x83}}));
}

TEST(DriverHostStreamPaths, SurviveMalformedDescriptors) {
  using uac1test::UacDescriptorBuilder;
  const std::vector<uint8_t> good = UacDescriptorBuilder()
                                        .AcInterface(0)
                                        .InputTerminal(1, 0x0101, 2)
                                        .FeatureUnit(2, 1, {0, 0, 0})
                                        .OutputTerminal(3, 0x0302, 2)
                                        .AsInterface(1, 0)
                                        .AsInterface(1, 1, 2)
                                        .AsGeneral(1)
                                        .FormatTypeI(2, 2, 16, {48000})
                                        .IsoEndpoint(0x01, 196)
                                        .Build();
  ExpectPaths(testbed::StreamPaths(good), {{1, 0x01}});

  // Cut anywhere, and with a zero length inside: no read past the bytes, at most what was whole.
  for (size_t size = 0; size < good.size(); ++size) {
    // Each proper prefix of the good descriptors, from no bytes up to one short of whole.
    const std::vector<uint8_t> cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_LE(testbed::StreamPaths(cut).size(), 1u) << size;
  }
  std::vector<uint8_t> zero = good;
  // Zeroing byte 9 gives the zero length, and no path is expected. So the parse keeps nothing at
  // or after that point.
  zero[9] = 0;
  EXPECT_TRUE(testbed::StreamPaths(zero).empty());
}

// 48 kHz mono 16-bit frames: silence, then a ramp of nonzero samples from 1 on.
std::vector<uint8_t> SilenceThenRamp(size_t silentFrames, size_t rampFrames) {
  // Mono 16-bit little-endian frames. The high byte is ORed with 0x10, so a ramp sample stays
  // nonzero even where n's low byte wraps: n = 256 gives bytes 00 11, which is 0x1100.
  std::vector<uint8_t> bytes(2 * silentFrames, 0);
  for (size_t n = 1; n <= rampFrames; ++n) {
    bytes.push_back(uint8_t(n));
    bytes.push_back(uint8_t(n >> 8 | 0x10));
  }
  return bytes;
}

// A recording is compared from its first sound, but from no later than its first millisecond:
// silence the device sent is compared like any audio, and a client that got silence where the
// device had already sent sound is not exact.
TEST(DriverHostRecordCheck, ComparesTheRecordingFromABoundedStart) {
  struct Case {
    const char* what;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> recorded;
    bool exact;
    size_t framesCompared;
  };
  // sent is 1 silent frame and then 2000 ramp frames. middle is bytes 200 to 1200, which is frames
  // 100 to 599: 500 frames, all ramp, and 500 compared.
  const std::vector<uint8_t> sent = SilenceThenRamp(1, 2000);
  const std::vector<uint8_t> middle(sent.begin() + 200, sent.begin() + 1200);
  std::vector<uint8_t> changed = SilenceThenRamp(1, 999);
  // Byte 1000 is the low byte of frame 500, which lies inside the compared ramp.
  changed[1000] ^= 1;
  std::vector<uint8_t> startLost = SilenceThenRamp(1, 999);
  // Zeroes the first 480 frames, so sound begins at frame 480. That is later than the 48-frame
  // bound, so comparison starts at frame 48 and the 952 frames compared include silence where the
  // device sent ramp.
  std::fill(startLost.begin(), startLost.begin() + 2 * 480, 0);
  // One millisecond at 48 kHz is 48 frames. A 1000-frame recording compared from frame 48 gives
  // 952 frames; with 48 leading silent frames the sound starts at that bound, and with 49 the
  // compared start holds a silent frame.
  const Case cases[] = {
      {"the device's own leading zero frame is left out", sent, SilenceThenRamp(1, 999), true, 999},
      {"a recording from the middle of what was sent", sent, middle, true, 500},
      {"up to a millisecond of silence before the first packet", SilenceThenRamp(0, 2000), SilenceThenRamp(48, 952),
       true, 952},
      {"more silence than that is compared", SilenceThenRamp(0, 2000), SilenceThenRamp(49, 951), false, 952},
      {"the client got silence for the start the device sent", sent, startLost, false, 952},
      {"silence the device sent is exact", std::vector<uint8_t>(4000, 0), std::vector<uint8_t>(2000, 0), true, 952},
      {"silence where the device sent sound is not", SilenceThenRamp(0, 2000), std::vector<uint8_t>(2000, 0), false,
       952},
      {"one changed byte", sent, changed, false, 999},
      {"nothing recorded", sent, {}, false, 0},
  };
  for (const Case& c : cases) {
    testbed::ks::WavAudio recorded;
    // PCM, 1 channel, 48000 Hz, 96000 bytes a second, block align 2, 16 bits, and no extra bytes.
    // This matches SilenceThenRamp's frames.
    recorded.Format = {WAVE_FORMAT_PCM, 1, 48000, 96000, 2, 16, 0};
    recorded.Data = c.recorded;
    const testbed::RecordingMatch match =
        testbed::MatchRecording(recorded, c.sent, {testbed::SampleKind::Pcm, 2, false});
    EXPECT_EQ(match.exact, c.exact) << c.what;
    EXPECT_EQ(match.framesCompared, c.framesCompared) << c.what;
  }
}

}  // namespace
