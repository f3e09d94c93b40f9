// driver-host on the class-compliant example headsets, black box: what a started device
// publishes, streams run for a second of the virtual clock, WAV files played to the device and
// recorded from it through the WaveRT filters, and topology properties set and read back. Every
// run removes the device with nothing left in pool.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "ExampleDeviceFiles.h"
#include "FirstBuildOnly.h"
#include "devices/DeviceFile.h"
#include "host/HalReport.h"
#include "ks/WavFile.h"

namespace {

using namespace host_test;
using nlohmann::json;

struct EngineRow {
  const char* name;
  const char* direction;
  const char* terminalType;
  size_t formats;
  json firstFormat;
};

struct DeviceRow {
  const char* file;
  std::vector<EngineRow> engines;
  std::vector<std::pair<int, const char*>> units;  // id, type
  std::vector<const char*> subdevices;
};

json Format(int channels, int bits, int rate, const char* mask) {
  return {{"sub_format", "pcm"}, {"channels", channels}, {"bits_per_sample", bits},
          {"valid_bits", bits},  {"sample_rate", rate},  {"channel_mask", mask}};
}

const std::vector<DeviceRow>& Devices() {
  static const std::vector<DeviceRow> rows = {
      {"uac1-feedback-headset.json",
       {{"HPOut00", "render", "headphone", 2, Format(2, 16, 48000, "0x3")},
        {"MicIn00", "capture", "microphone", 2, Format(1, 16, 48000, "0x4")}},
       {{0, "input_terminal"},
        {1, "mute"},
        {2, "volume"},
        {3, "output_terminal"},
        {4, "input_terminal"},
        {5, "mute"},
        {6, "volume"},
        {7, "output_terminal"}},
       {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac1-selector-headset.json",
       {{"SPKOut00", "render", "speaker", 3, Format(2, 16, 44100, "0x3")},
        {"RecIn00", "capture", "index_20", 4, Format(1, 16, 44100, "0x4")}},
       {{0, "input_terminal"},
        {1, "mute"},
        {2, "volume"},
        {3, "output_terminal"},
        {4, "input_terminal"},
        {5, "input_terminal"},
        {6, "selector"},
        {7, "mute"},
        {8, "volume"},
        {9, "output_terminal"}},
       {"Kestrel", "SPKOut00Wave", "RecIn00Wave"}},
  };
  return rows;
}

void ExpectStartedAndRemovedWhole(const json& report, const std::string& output, const char* hal = "CHalUAC10") {
  EXPECT_EQ(report["start_status"], "0x00000000") << output;
  EXPECT_EQ(report["hal"], hal);
  EXPECT_EQ(report["remove_status"], "0x00000000");
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
}

TEST(DriverHostStarted, ReportsEnginesUnitsSubdevicesAndFilters) {
  for (const DeviceRow& device : Devices()) {
    SCOPED_TRACE(device.file);
    std::string output;
    const json report = Report(device.file, "", &output);
    ASSERT_TRUE(report.is_object()) << output;
    ExpectStartedAndRemovedWhole(report, output);

    const json& engines = report["stream_engines"];
    ASSERT_EQ(engines.size(), device.engines.size());
    for (size_t i = 0; i < engines.size(); ++i) {
      const EngineRow& want = device.engines[i];
      EXPECT_EQ(engines[i]["name"], want.name);
      EXPECT_EQ(engines[i]["direction"], want.direction);
      EXPECT_EQ(engines[i]["terminal_type"], want.terminalType);
      ASSERT_EQ(engines[i]["formats"].size(), want.formats) << want.name;
      EXPECT_EQ(engines[i]["formats"][0], want.firstFormat) << want.name;
      EXPECT_FALSE(engines[i].contains("stream")) << "nothing streams without --stream";
    }

    json units = json::array();
    for (const auto& [id, type] : device.units) units.push_back({{"id", id}, {"type", type}});
    EXPECT_EQ(report["units"], units);

    std::vector<std::string> names;
    for (const json& subdevice : report["subdevices"]) names.push_back(subdevice["name"]);
    EXPECT_EQ(names, std::vector<std::string>(device.subdevices.begin(), device.subdevices.end()));
    // Each wave filter is wired to the topology filter, render into it and capture out of it.
    ASSERT_EQ(report["physical_connections"].size(), 2u);
    EXPECT_EQ(report["physical_connections"][0]["from"], device.subdevices[1]);
    EXPECT_EQ(report["physical_connections"][0]["to"], "Kestrel");
    EXPECT_EQ(report["physical_connections"][1]["from"], "Kestrel");
    EXPECT_EQ(report["physical_connections"][1]["to"], device.subdevices[2]);

    const json& filters = report["filters"];
    ASSERT_EQ(filters.size(), 3u);
    EXPECT_EQ(filters[0]["kind"], "topology");
    EXPECT_FALSE(filters[0]["pins"].empty());
    EXPECT_FALSE(filters[0]["nodes"].empty());
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(filters[i]["kind"], "wavert");
      EXPECT_EQ(filters[i]["direction"], device.engines[i - 1].direction);
      const json& ranges = filters[i]["pins"][0]["data_ranges"];
      ASSERT_EQ(ranges.size(), 1u) << filters[i]["subdevice"];
      EXPECT_EQ(ranges[0]["max_channels"], device.engines[i - 1].firstFormat["channels"]);
    }
  }
}

// One second of every engine at once: the device takes or gives the window's worth of frames in
// packets of about a millisecond, with nothing failing, and the device still goes whole. The
// second is the virtual clock's, so a busy machine cannot make the stream miss packets.
TEST(DriverHostStarted, StreamsEveryEngineForOneSecond) {
  for (const DeviceRow& device : Devices()) {
    for (const char* removal : {"", " --surprise-removal"}) {
      SCOPED_TRACE(std::string(device.file) + removal);
      std::string output;
      const json report = Report(device.file, std::string("--stream 1 --virtual-clock") + removal, &output);
      ASSERT_TRUE(report.is_object()) << output;
      ExpectStartedAndRemovedWhole(report, output);
      const double seconds = report["stream_seconds"];
      EXPECT_EQ(seconds, 1.0);
      for (const json& engine : report["stream_engines"]) {
        SCOPED_TRACE(engine["name"].get<std::string>());
        const json& stream = engine["stream"];
        const double rate = engine["formats"][0]["sample_rate"];
        const int blockAlign =
            engine["formats"][0]["channels"].get<int>() * engine["formats"][0]["bits_per_sample"].get<int>() / 8;
        EXPECT_EQ(stream["status"], "0x00000000");
        EXPECT_EQ(stream["errors"], 0);
        EXPECT_NEAR(stream["frames_at_device"].get<double>(), rate * seconds, rate * seconds * 0.04);
        // A transfer is pulled or pushed whole, up to 10 ms apart from the device's packets.
        EXPECT_NEAR(stream["frames_delivered"].get<double>(), stream["frames_at_device"].get<double>(), rate * 0.03);
        EXPECT_NEAR(stream["packets"].get<double>(), 1000 * seconds, 40 * seconds);
        const int perMs = static_cast<int>(rate / 1000) * blockAlign;
        EXPECT_GE(stream["min_packet_bytes"].get<int>(), perMs - blockAlign);
        EXPECT_LE(stream["max_packet_bytes"].get<int>(), perMs + 2 * blockAlign);
        EXPECT_EQ(stream["min_packet_bytes"].get<int>() % blockAlign, 0);
      }
    }
  }
}

// The device file at path with every isochronous data endpoint (not a feedback one) polling
// at bInterval, its wMaxPacketSize grown to hold that many microframes' worth, written as a
// scratch file; its path.
std::string WithDataInterval(const std::string& path, uint8_t interval) {
  std::ifstream in(path);
  json file = json::parse(in);
  auto bytes = testbed::ParseHexBytes(file["configuration_descriptor"].get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  for (size_t at = 0; bytes && at + 7 <= bytes->size() && (*bytes)[at] >= 2; at += (*bytes)[at]) {
    const uint8_t attributes = (*bytes)[at + 3];
    const bool isochronousData = (attributes & 0x03) == 1 && (attributes >> 4 & 0x03) != 1;
    if ((*bytes)[at + 1] != 0x05 || !isochronousData) continue;
    const unsigned maxPacket = ((*bytes)[at + 4] | (*bytes)[at + 5] << 8) << (interval - 1);
    (*bytes)[at + 4] = uint8_t(maxPacket);
    (*bytes)[at + 5] = uint8_t(maxPacket >> 8);
    (*bytes)[at + 6] = interval;
  }
  std::string hex;
  for (uint8_t b : bytes.value_or(std::vector<uint8_t>{})) hex += testbed::HexText("%02x ", b);
  file["configuration_descriptor"] = hex;
  const std::string out = TempPath("interval-" + std::to_string(interval) + ".json");
  std::ofstream(out) << file.dump();
  return out;
}

// At high speed a data endpoint moves a packet every 2^(bInterval-1) microframes: packets come
// that often, each of the frames that interval holds, in both directions. The window is the
// virtual clock's, so a busy machine cannot thin out the packets or make a transfer late.
TEST(DriverHostStarted, HighSpeedPacketsFollowTheDataEndpointsInterval) {
  for (uint8_t interval = 1; interval <= 4; ++interval) {
    SCOPED_TRACE("bInterval " + std::to_string(interval));
    const double perSecond = 8000 >> (interval - 1);
    const std::string file = WithDataInterval(Device("uac2-generic-headset.json"), interval);
    std::string output;
    const json report = ReportOnFile(file, "--stream 0.5 --virtual-clock", &output);
    std::remove(file.c_str());
    ASSERT_TRUE(report.is_object()) << output;
    ExpectStartedAndRemovedWhole(report, output, "CHalUAC20");
    const double seconds = report["stream_seconds"];
    ASSERT_EQ(report["stream_engines"].size(), 2u);
    for (const json& engine : report["stream_engines"]) {
      SCOPED_TRACE(engine["name"].get<std::string>());
      const json& stream = engine["stream"];
      const json& format = engine["formats"][0];
      const int blockAlign = format["channels"].get<int>() * format["bits_per_sample"].get<int>() / 8;
      const double framesPerPacket = format["sample_rate"].get<double>() / perSecond;
      EXPECT_EQ(stream["errors"], 0) << stream;
      EXPECT_NEAR(stream["packets"].get<double>(), perSecond * seconds, perSecond * seconds * 0.04);
      EXPECT_GE(stream["min_packet_bytes"].get<int>(), (std::floor(framesPerPacket) - 1) * blockAlign);
      EXPECT_LE(stream["max_packet_bytes"].get<int>(), (std::ceil(framesPerPacket) + 1) * blockAlign);
    }
  }
}

WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits) {
  WAVEFORMATEX format = {};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = channels;
  format.nSamplesPerSec = rate;
  format.wBitsPerSample = bits;
  format.nBlockAlign = WORD(channels * bits / 8);
  format.nAvgBytesPerSec = rate * format.nBlockAlign;
  return format;
}

// A quarter second of bytes no two frames of which are alike, so any slip shows. Channels from
// Sounding on stay silent (0: every channel sounds).
std::vector<uint8_t> Pattern(const WAVEFORMATEX& format, WORD sounding = 0) {
  std::vector<uint8_t> data(format.nAvgBytesPerSec / 4);
  const size_t sampleBytes = format.wBitsPerSample / 8;
  for (size_t i = 0; i < data.size(); ++i) {
    const bool silent = sounding != 0 && (i % format.nBlockAlign) / sampleBytes >= sounding;
    data[i] = silent ? 0 : static_cast<uint8_t>((i * 131) ^ (i >> 8) ^ 0x5A);
  }
  return data;
}

// Every device file there is, the hostile ones too, pinned to the HAL the factory chooses and
// the start status it gives: a class-compliant UAC1 or UAC2 one starts, streams and goes whole (an
// interface whose settings declare no endpoint to carry their formats left out); one for a HAL not
// built yet, or with no interface left to stream, fails its start and still leaves nothing behind.
// A new file needs its row. The second build has a factory of its own: where it chooses
// otherwise, its row says so.
struct Pin {
  const char* hal;  // null: the factory chose none
  const char* startStatus;
};

// The first build's pin, or the second build's own one where it has one.
std::map<std::string, Pin> PinsOfThisBuild(std::map<std::string, Pin> first, const std::map<std::string, Pin>& second) {
  if (IsSecondBuild()) {
    for (const auto& [file, pin] : second) first[file] = pin;
  }
  return first;
}

const std::map<std::string, Pin>& Pins() {
  static const std::map<std::string, Pin> pins = PinsOfThisBuild(
      {
          {"uac1-feedback-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-selector-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-headset.json", {"CHalAb093V1", "0x00000000"}},
          // A UAC2 function without its identification string goes to the UAC1 family HAL.
          {"uac2-headset.json", {"CHalAb093V1", "0xC000000D"}},
          {"uac1-asio-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-generic-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-clock-selector-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-continuous-clock-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-output-only-speaker.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-input-only-microphone.json", {"CHalUAC20", "0x00000000"}},
          {"chip-4m62-headset.json", {"CHal4M62", "0x00000000"}},
          {"chip-4m31-headset.json", {"CHal4M31", "0x00000000"}},
          {"chip-094v1-headset.json", {"CHal094V1", "0x00000000"}},
          {"chip-brannoch-094v1-headset.json", {"CHalBrannoch094V1", "0x00000000"}},
          {"chip-5h83-headset.json", {"CHal5H83", "0x00000000"}},
          {"chip-5h83-mode4-headset.json", {"CHal5H83", "0x00000000"}},
          {"chip-5h83-mode0-headset.json", {"CHal5H83", "0x00000000"}},
          {"chip-5h83b-headset.json", {"CHal5H83B", "0x00000000"}},
          {"chip-5h84-headset.json", {"CHal5H84", "0x00000000"}},
          {"chip-7j14-headset.json", {"CHal7J14", "0x00000000"}},
          {"chip-7j29-headset.json", {"CHal7J29", "0x00000000"}},
          {"chip-5h81-headset.json", {"CHal5H81", "0x00000000"}},
          {"chip-5h81-second-build-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-352q-headset.json", {"CHal352Q", "0x00000000"}},
          {"chip-352t-headset.json", {"CHal352T", "0x00000000"}},
          {"chip-2r58-headset.json", {"CHal2R58V1", "0x00000000"}},
          {"chip-2r58v1-headset.json", {"CHal2R58V1", "0x00000000"}},
          {"chip-2r58v2-headset.json", {"CHal2R58V2", "0x00000000"}},
          {"chip-ab093v1-headset.json", {"CHalAb093V1", "0x00000000"}},
          {"chip-7j17-headset.json", {"CHal7J17", "0x00000000"}},
          {"chip-5w72-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-094v1a-headset.json", {"CHal094V1C", "0x00000000"}},
          {"hostile/render-alt-without-endpoint-count.json", {"CHalUAC10", "0x00000000"}},
          {"hostile/capture-alt-without-endpoint-count.json", {"CHalUAC10", "0x00000000"}},
          {"hostile/second-alt-zero-without-endpoints.json", {"CHalUAC10", "0x00000000"}},
          {"hostile/terminal-type-answer-unplugs-render.json", {"CHalUAC10", "0x00000000"}},
          {"hostile/name-cut-splits-surrogate.json", {"CHalUAC10", "0x00000000"}},
          {"hostile/device-string-unpaired-surrogate.json", {"CHalUAC10", "0x00000000"}},
          // The first build refuses a UAC2 feature unit without mute; no build streams a
          // function whose settings all carry more than eight channels.
          {"uac2-fu-no-controls-render.json", {"CHalUAC20", "0xC000009A"}},
          {"uac2-fu-no-controls-capture.json", {"CHalUAC20", "0xC000009A"}},
          {"uac2-fu-no-controls-alias.json", {"CHalUAC20", "0xC000009A"}},
          {"uac1-master-agc.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-vendor-descriptor-between-settings.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-vendor-descriptor-between-settings.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-vendor-descriptor-between-units.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-wide-capture-beside-six-channel-playback.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-line-input-behind-wide-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-speaker-streaming-terminal-zero.json", {"CHalUAC20", "0x00000000"}},
          {"uac1-loopback-capture.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-loopback-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac1-six-channel-card-with-ac3-interface.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-six-channel-card-with-ac3-interface.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-master-agc.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-readonly-mute-volume.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-fixed-readonly-clock.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-fixed-readonly-clock-listed-rates.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-implicit-feedback-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-ten-channel-only.json", {"CHalUAC20", "0xC0000182"}},
          {"uac2-extension-unit-fu-no-controls.json", {"CHalUAC20", "0xC000009A"}},
          {"uac2-extension-unit-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-processing-unit-fu-no-controls.json", {"CHalUAC20", "0xC000009A"}},
          {"uac2-processing-unit-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-processing-unit-render.json", {"CHalUAC20", "0x00000000"}},
          {"uac1-four-channel-headset.json", {"CHalAb093V1", "0x00000000"}},
          {"chip-4m62-four-channel-second-build-headset.json", {"CHalUAC10", "0x00000000"}},
          // A render rate its endpoint cannot carry is left out; a looped unit graph is malformed.
          {"uac1-oversize-render-rate.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-loop-selector-lists-itself.json", {"CHalUAC10", "0xC000000D"}},
          {"uac1-loop-selector-fed-downstream.json", {"CHalUAC10", "0xC000000D"}},
          {"uac1-loop-capture-terminal-feeds-itself.json", {"CHalUAC10", "0xC000000D"}},
          {"uac1-loop-capture-terminal-from-headphones.json", {"CHalUAC10", "0xC000000D"}},
          {"uac2-loop-selector-lists-itself.json", {"CHalUAC20", "0xC000000D"}},
          {"uac2-loop-selector-fed-downstream.json", {"CHalUAC20", "0xC000000D"}},
          {"uac2-loop-capture-terminal-feeds-itself.json", {"CHalUAC20", "0xC000000D"}},
          {"uac2-loop-capture-terminal-from-headphones.json", {"CHalUAC20", "0xC000000D"}},
          // A render interface whose settings' endpoints carry nothing is left out; the
          // microphone starts. Extra high-speed transactions carry the 7.1 render.
          {"uac1-zero-byte-render-endpoint.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-render-setting-without-data-endpoint.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-high-bandwidth-render-endpoint.json", {"CHalUAC20", "0x00000000"}},
          // Pipes go by direction whatever the endpoints' order; endpoint 0 carries no stream, and
          // one endpoint serves one interface (the later one is left out).
          {"uac1-synch-endpoint-first.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-data-endpoint-zero.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-feedback-on-capture-endpoint.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-feedback-endpoint-first.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-capture-feedback-out-first.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-data-endpoint-zero.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-feedback-on-capture-endpoint.json", {"CHalUAC20", "0x00000000"}},
          // 8-bit PCM, PCM8, both, and IEEE float, which the UAC2 parse does not publish.
          {"uac1-eight-bit-pcm-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-eight-bit-pcm8-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-eight-bit-pcm-then-pcm8-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-eight-bit-pcm8-then-pcm-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac1-float-headset.json", {"CHalUAC10", "0x00000000"}},
          {"uac2-eight-bit-pcm-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-eight-bit-pcm8-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-eight-bit-pcm-then-pcm8-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-eight-bit-pcm8-then-pcm-headset.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-float-headset.json", {"CHalUAC20", "0x00000000"}},
      },
      // The second build reads other strings and tells UAC2 by the protocol: the first build's
      // chip codes are plain headsets to it, and a string-less chip must be listed.
      {
          {"uac1-headset.json", {nullptr, "0xC0000001"}},
          {"chip-ab093v1-headset.json", {nullptr, "0xC0000001"}},
          {"uac2-headset.json", {"CHalUAC20", "0x00000000"}},
          {"chip-4m62-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-4m31-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-094v1-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-7j14-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-7j29-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h81-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h81-second-build-headset.json", {"CHal5H81", "0x00000000"}},
          {"chip-352q-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-352t-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-2r58-headset.json", {"CHalUAC20", "0x00000000"}},
          {"chip-5h83-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h83-mode4-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h83-mode0-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h83b-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5h84-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-7j17-headset.json", {"CHalUAC10", "0x00000000"}},
          {"chip-5w72-headset.json", {"CHal5W72", "0x00000000"}},
          {"chip-094v1a-headset.json", {"CHal094V1A", "0x00000000"}},
          {"uac2-fu-no-controls-render.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-fu-no-controls-capture.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-fu-no-controls-alias.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-extension-unit-fu-no-controls.json", {"CHalUAC20", "0x00000000"}},
          {"uac2-processing-unit-fu-no-controls.json", {"CHalUAC20", "0x00000000"}},
          {"uac1-four-channel-headset.json", {nullptr, "0xC0000001"}},
          {"chip-4m62-four-channel-second-build-headset.json", {"CHal4M62", "0x00000000"}},
      });
  return pins;
}

TEST(DriverHostStarted, EveryDeviceFileHasAPinAndEveryPinAFile) {
  const std::vector<std::string> files = EveryDeviceFile();
  for (const std::string& file : files)
    EXPECT_TRUE(Pins().contains(file)) << file << ": no pinned HAL and start status";
  for (const auto& [file, pin] : Pins())
    EXPECT_TRUE(std::find(files.begin(), files.end(), file) != files.end()) << file << ": a pinned file is missing";
}

// One device file a case: a start of every example would take the whole file list's time in one.
class EveryDeviceFileStarts : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryDeviceFileStarts, ChoosesItsHalAndStartsOrFailsAsPinned) {
  const std::string& file = GetParam();
  const auto pin = Pins().find(file);
  ASSERT_NE(pin, Pins().end()) << "no pinned HAL and start status";
  std::string output;
  const json report = Report(file, "--stream 0.3", &output);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["hal"], pin->second.hal != nullptr ? json(pin->second.hal) : json(nullptr));
  EXPECT_EQ(report["start_status"], pin->second.startStatus) << output;
  EXPECT_EQ(report["remove_status"], "0x00000000");
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
  if (report["start_status"] != "0x00000000") return;
  EXPECT_FALSE(report["stream_engines"].empty());
  for (const json& engine : report["stream_engines"]) {
    EXPECT_GT(engine["stream"]["frames_at_device"], 0) << engine;
    EXPECT_EQ(engine["stream"]["errors"], 0) << engine;
  }
}

INSTANTIATE_TEST_SUITE_P(DriverHostStarted, EveryDeviceFileStarts, ::testing::ValuesIn(EveryDeviceFile()),
                         DeviceFileTestName);

// The half second of recording asked came back whole, in the capture filter's channels.
void ExpectRecordedHalfASecond(const json& report, const std::string& path, int channels) {
  EXPECT_EQ(report["record"]["status"], "0x00000000") << report["record"];
  const auto recorded = testbed::ks::ReadWavFile(path);
  ASSERT_TRUE(recorded.Audio) << recorded.Error;
  EXPECT_EQ(recorded.Audio->Format.nChannels, channels);
  EXPECT_EQ(recorded.Audio->Data.size(), recorded.Audio->Format.nAvgBytesPerSec / 2);
}

struct PlayRow {
  const char* device;
  WAVEFORMATEX format;
  int recordChannels;
  const char* hal = "CHalUAC10";
  WORD sounding = 0;
};

std::vector<PlayRow> PlayRows() {
  std::vector<PlayRow> rows = {
      {"uac1-feedback-headset.json", Pcm(2, 48000, 16), 1},
      {"uac1-feedback-headset.json", Pcm(2, 44100, 16), 1},
      {"uac1-selector-headset.json", Pcm(2, 48000, 24), 1},
      {"chip-4m31-headset.json", Pcm(2, 48000, 16), 1, IsSecondBuild() ? "CHalUAC10" : "CHal4M31"},
      {"chip-brannoch-094v1-headset.json", Pcm(8, 48000, 16), 1, "CHalBrannoch094V1", 2},
      {"chip-7j14-headset.json", Pcm(2, 48000, 16), 1, IsSecondBuild() ? "CHalUAC10" : "CHal7J14"},
      {"chip-7j29-headset.json", Pcm(2, 44100, 16), 1, IsSecondBuild() ? "CHalUAC10" : "CHal7J29"},
      {"chip-2r58v1-headset.json", Pcm(8, 48000, 16), 1, "CHal2R58V1", 2},
      {"chip-2r58v2-headset.json", Pcm(8, 48000, 16), 2, "CHal2R58V2", 2},
      {"chip-7j17-headset.json", Pcm(2, 48000, 16), 2, IsSecondBuild() ? "CHalUAC10" : "CHal7J17"},
      {"chip-5w72-headset.json", Pcm(2, 48000, 16), 1, IsSecondBuild() ? "CHal5W72" : "CHalUAC10"},
  };
  // The second build's 094V1 terminal takes the headset output and plays it as 7.1; the first
  // build leaves it to the class terminal.
  rows.push_back(IsSecondBuild() ? PlayRow{"chip-094v1a-headset.json", Pcm(8, 48000, 16), 1, "CHal094V1A", 2}
                                 : PlayRow{"chip-094v1a-headset.json", Pcm(2, 48000, 16), 1, "CHal094V1C"});
  if (!IsSecondBuild()) {
    // The second build's factory takes the first build's chip codes for plain headsets.
    for (DWORD rate : {48000u, 44100u}) rows.push_back({"chip-4m62-headset.json", Pcm(8, rate, 16), 1, "CHal4M62", 2});
    rows.push_back({"chip-094v1-headset.json", Pcm(8, 48000, 16), 1, "CHal094V1", 2});
    rows.push_back({"chip-5h81-headset.json", Pcm(8, 48000, 16), 1, "CHal5H81", 2});
    rows.push_back({"chip-5h81-second-build-headset.json", Pcm(2, 48000, 16), 1});
    for (DWORD rate : {48000u, 44100u}) rows.push_back({"chip-352q-headset.json", Pcm(8, rate, 16), 1, "CHal352Q", 2});
    rows.push_back({"chip-352t-headset.json", Pcm(8, 48000, 16), 1, "CHal352T", 2});
    rows.push_back({"chip-2r58-headset.json", Pcm(2, 48000, 16), 1, "CHal2R58V1"});
    rows.push_back({"chip-ab093v1-headset.json", Pcm(8, 48000, 16), 1, "CHalAb093V1", 2});
  } else {
    rows.push_back({"chip-5h81-headset.json", Pcm(2, 48000, 16), 1});
    rows.push_back({"chip-5h81-second-build-headset.json", Pcm(8, 48000, 16), 1, "CHal5H81", 2});
    for (const char* device : {"chip-352q-headset.json", "chip-352t-headset.json"})
      rows.push_back({device, Pcm(2, 48000, 16), 1});
  }
  // The 5H83 examples per mode byte and the 5H84 one: 7.1 on the chip render stream where the
  // mode byte makes it so, stereo on the class stream where not, plain headsets to the second build.
  const struct {
    const char* device;
    const char* hal;
    bool sevenOne;
  } fiveH8x[] = {
      {"chip-5h83-headset.json", "CHal5H83", false},       {"chip-5h83-mode4-headset.json", "CHal5H83", true},
      {"chip-5h83-mode0-headset.json", "CHal5H83", false}, {"chip-5h83b-headset.json", "CHal5H83B", true},
      {"chip-5h84-headset.json", "CHal5H84", true},
  };
  for (const auto& chip : fiveH8x) {
    const bool sevenOne = chip.sevenOne && !IsSecondBuild();
    rows.push_back({chip.device, Pcm(sevenOne ? 8 : 2, 48000, 16), 1, IsSecondBuild() ? "CHalUAC10" : chip.hal,
                    WORD(sevenOne ? 2 : 0)});
  }
  return rows;
}

// The played file reaches the device bit-exact, in each format the device takes; a recording
// comes back as a WAV file of the length asked in the capture filter's format. A chip headset
// gets the first stereo pair of each frame of its 7.1 stream; the 4M62 effect unit's down-mix
// folds the other channels into that pair, so they stay silent there. One device and format a
// case: the whole table in one test would take all of its time.
class PlaysAWavFile : public ::testing::TestWithParam<PlayRow> {};

TEST_P(PlaysAWavFile, ToTheDeviceBitExactAndRecordsOne) {
  const PlayRow& row = GetParam();
  const std::string play = TempPath("play.wav");
  const std::string device = TempPath("device.wav");
  const std::string record = TempPath("record.wav");
  const std::vector<uint8_t> audio = Pattern(row.format, row.sounding);
  ASSERT_TRUE(testbed::ks::WriteWavFile(play, row.format, audio));
  std::string output;
  const json report = Report(
      row.device, "--play " + play + " --device-recording " + device + " --record " + record + " --record-seconds 0.5",
      &output);
  ASSERT_TRUE(report.is_object()) << output;
  ExpectStartedAndRemovedWhole(report, output, row.hal);
  EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
  EXPECT_EQ(report["play"]["bytes"], audio.size());
  EXPECT_EQ(report["device_recording"]["bit_exact"], true);

  // The device takes two channels: what it received holds the first pair of every frame.
  const size_t pairBytes = 2 * row.format.wBitsPerSample / 8;
  std::vector<uint8_t> pairs;
  for (size_t frame = 0; frame < audio.size(); frame += row.format.nBlockAlign)
    pairs.insert(pairs.end(), audio.begin() + frame, audio.begin() + frame + pairBytes);
  const auto received = testbed::ks::ReadWavFile(device);
  ASSERT_TRUE(received.Audio) << received.Error;
  EXPECT_EQ(received.Audio->Format.nChannels, 2);
  EXPECT_NE(std::search(received.Audio->Data.begin(), received.Audio->Data.end(), pairs.begin(), pairs.end()),
            received.Audio->Data.end());

  ExpectRecordedHalfASecond(report, record, row.recordChannels);
  for (const std::string& path : {play, device, record}) std::remove(path.c_str());
}

std::string PlayRowName(const ::testing::TestParamInfo<PlayRow>& info) {
  const WAVEFORMATEX& format = info.param.format;
  std::string name = std::string(info.param.device).substr(0, std::strlen(info.param.device) - 5) + "_" +
                     std::to_string(format.nChannels) + "ch_" + std::to_string(format.nSamplesPerSec) + "_" +
                     std::to_string(format.wBitsPerSample) + "bit";
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(DriverHostStarted, PlaysAWavFile, ::testing::ValuesIn(PlayRows()), PlayRowName);

// Every UAC2 example plays bit-exact through its render filter and records through its
// capture filter, whichever of the two it has; its engines carry the clock source's rates.
TEST(DriverHostStarted, EveryUac2ExamplePlaysBitExactAndRecords) {
  struct Row {
    const char* device;
    bool render;
    int recordChannels;  // 0: no capture filter
  };
  const Row rows[] = {
      {"uac2-generic-headset.json", true, 1},          {"uac2-clock-selector-headset.json", true, 2},
      {"uac2-continuous-clock-headset.json", true, 1}, {"uac2-output-only-speaker.json", true, 0},
      {"uac2-input-only-microphone.json", false, 2},
  };
  const WAVEFORMATEX format = Pcm(2, 48000, 16);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.device);
    const std::string play = TempPath("play.wav");
    const std::string device = TempPath("device.wav");
    const std::string record = TempPath("record.wav");
    const std::vector<uint8_t> audio = Pattern(format);
    ASSERT_TRUE(testbed::ks::WriteWavFile(play, format, audio));
    std::string output;
    const json report = Report(
        row.device,
        "--play " + play + " --device-recording " + device + " --record " + record + " --record-seconds 0.5", &output);
    ASSERT_TRUE(report.is_object()) << output;
    ExpectStartedAndRemovedWhole(report, output, "CHalUAC20");
    for (const json& engine : report["stream_engines"]) {
      std::set<int> rates;
      for (const json& f : engine["formats"]) rates.insert(f["sample_rate"].get<int>());
      EXPECT_TRUE(rates.count(48000) == 1 && rates.count(44100) == 1) << engine;
    }
    if (row.render) {
      EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
      EXPECT_EQ(report["device_recording"]["bit_exact"], true) << report["device_recording"];
    }
    if (row.recordChannels != 0) ExpectRecordedHalfASecond(report, record, row.recordChannels);
    for (const std::string& path : {play, device, record}) std::remove(path.c_str());
  }
}

// A new output type is a set the driver applies though the node gives no value back; the type
// renames the render engine, whose wave filter goes and is registered again under the new name,
// and a later play opens that one.
TEST(DriverHostStarted, AnOutputTypeSetIsReportedAppliedAndTheNextPlayOpensTheFilterRegisteredAgain) {
  if (!IsSecondBuild()) GTEST_SKIP() << "the first build serves the 5W72 as a class device, without a type node";
  const std::string play = TempPath("tone.wav");
  const WAVEFORMATEX format = Pcm(2, 48000, 16);
  ASSERT_TRUE(testbed::ks::WriteWavFile(play, format, Pattern(format)));
  std::string output;
  const json report = Report("chip-5w72-headset.json", "--virtual-clock --set 3:dev_specific=1 --play " + play, &output);
  std::remove(play.c_str());
  ASSERT_TRUE(report.is_object()) << output;
  ExpectStartedAndRemovedWhole(report, output, "CHal5W72");
  ASSERT_EQ(report["settings"].size(), 1u);
  EXPECT_EQ(report["settings"][0]["status"], "0x00000000") << report["settings"];
  EXPECT_EQ(report["settings"][0]["read_status"], "0xC0000010") << "the type node takes sets only";
  EXPECT_EQ(report["play"]["status"], "0x00000000") << report["play"];
  EXPECT_EQ(report["play"]["bit_exact"], true) << report["play"];
}

// The stream after that set runs the engines as they are then: each under its new name, reached
// through the filter registered again, as the play's client reaches it.
TEST(DriverHostStarted, AStreamAfterAnOutputTypeSetFindsTheRenamedEnginesFilter) {
  if (!IsSecondBuild()) GTEST_SKIP() << "the first build serves the 5W72 as a class device, without a type node";
  std::string output;
  const json report = Report("chip-5w72-headset.json", "--virtual-clock --set 3:dev_specific=1 --stream 0.2", &output);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["failed"], json::array()) << output;
  ASSERT_FALSE(report["stream_engines"].empty()) << output;
  for (const json& engine : report["stream_engines"]) {
    EXPECT_EQ(engine["stream"]["wave_filter"], engine["name"].get<std::string>() + "Wave") << engine;
  }
}

TEST(DriverHostStarted, PlayingAFileThatIsNoWavReportsWhyAndStillRemovesWhole) {
  const std::string play = TempPath("not.wav");
  if (FILE* file = std::fopen(play.c_str(), "w")) {
    std::fputs("RIFF", file);
    std::fclose(file);
  }
  std::string output;
  const json report = Report("uac1-feedback-headset.json", "--play " + play, &output);
  ASSERT_TRUE(report.is_object()) << output;
  ExpectStartedAndRemovedWhole(report, output);
  EXPECT_EQ(report["play"]["status"], "0xC000000D");
  EXPECT_NE(report["play"]["error"].get<std::string>().find("RIFF/WAVE"), std::string::npos);
  std::remove(play.c_str());
}

TEST(DriverHostStarted, SetsTopologyPropertiesAndReadsThemBack) {
  struct Row {
    const char* device;
    const char* set;
    const char* status;
    const char* readStatus;
    json values;
  };
  const Row rows[] = {
      {"uac1-feedback-headset.json", "volume#1:volume=-12.5", "0x00000000", "0x00000000", {-12.5, -12.5}},
      {"uac1-feedback-headset.json", "volume#1:volume[1]=-3", "0x00000000", "0x00000000", {-3.0}},
      {"uac1-feedback-headset.json", "mute:mute=1", "0x00000000", "0x00000000", {1}},
      {"uac1-feedback-headset.json", "0:volume=-100", "0x00000000", "0x00000000", {-60.0}},  // the device's minimum
      {"uac1-feedback-headset.json", "volume:volume[1]=-3", "0xC000000D", "0xC000000D", {nullptr}},  // a mono node
      {"uac1-selector-headset.json", "mux:mux=2", "0x00000000", "0x00000000", {2}},
      // A read-only volume refuses the set and still reads back the device's value.
      {"uac2-readonly-mute-volume.json", "volume#1:volume=-12", "0xC000000D", "0x00000000", {-10.0, -10.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    std::string output;
    const json report = Report(row.device, std::string("--set ") + row.set, &output);
    ASSERT_TRUE(report.is_object()) << output;
    ExpectStartedAndRemovedWhole(report, output, std::string(row.device).starts_with("uac2") ? "CHalUAC20" : "CHalUAC10");
    ASSERT_EQ(report["settings"].size(), 1u);
    EXPECT_EQ(report["settings"][0]["status"], row.status) << report["settings"];
    EXPECT_EQ(report["settings"][0]["read_status"], row.readStatus) << report["settings"];
    EXPECT_EQ(report["settings"][0]["values"], row.values) << report["settings"];
  }
  // Settings apply in order on the one started device; a node it lacks fails alone.
  std::string output;
  const json report =
      Report("uac1-feedback-headset.json", "--set 3:mute=1 --set 3:mute=0 --set 12:mute=1 --set tone:bass=1", &output);
  ASSERT_TRUE(report.is_object()) << output;
  ASSERT_EQ(report["settings"].size(), 4u);
  EXPECT_EQ(report["settings"][1]["values"], json::array({0}));
  for (size_t i : {2u, 3u}) EXPECT_EQ(report["settings"][i]["status"], "0xC0000225");
}

}  // namespace

namespace {

// A chip render stream takes eight client channels and sends the device two: the device's
// frames are counted in the device's format, so a second of streaming is a second of frames
// at the device, whatever the client's block.
TEST(DriverHostStarted, ChipRenderStreamsCountFramesInTheDevicesFormat) {
  const char* const device = IsSecondBuild() ? "chip-5h81-second-build-headset.json" : "chip-4m62-headset.json";
  std::string output;
  const json report = Report(device, "--stream 1 --virtual-clock", &output);
  ASSERT_TRUE(report.is_object()) << output;
  const json& render = report["stream_engines"][0];
  ASSERT_EQ(render["direction"], "render");
  ASSERT_EQ(render["formats"][0]["channels"], 8) << "a chip render stream";
  const double rate = render["formats"][0]["sample_rate"];
  EXPECT_NEAR(render["stream"]["frames_at_device"].get<double>(), rate, rate * 0.04) << render["stream"];
  EXPECT_NEAR(render["stream"]["frames_delivered"].get<double>(), rate, rate * 0.04) << render["stream"];
}

}  // namespace
