// driver-host on the shapes real headsets take that the first examples lacked, black box: each
// starts in both builds, or is refused with the status its shape calls for, streams every frame
// on the virtual clock and goes away with nothing left in pool.
#include <gtest/gtest.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "ToneFile.h"
#include "FirstBuildOnly.h"

namespace {

using namespace host_test;
using nlohmann::json;

struct ShapeRow {
  const char* file;
  const char* firstBuildStart;  // the start status in each build
  const char* secondBuildStart;
  std::vector<const char*> subdevices;  // of a started device
};

const char* const kStarted = "0x00000000";
// The first build keeps refusing a UAC2 feature unit without mute.
const char* const kNoMute = "0xC000009A";
const char* const kNoStreamableFormat = "0xC0000182";
// The second build's factory has no HAL for a device without a chip string it lists.
const char* const kNoHal = "0xC0000001";

const std::vector<ShapeRow>& Shapes() {
  static const std::vector<ShapeRow> rows = {
      {"uac2-fu-no-controls-render.json", kNoMute, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-fu-no-controls-capture.json", kNoMute, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-fu-no-controls-alias.json", kNoMute, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac1-master-agc.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-master-agc.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-readonly-mute-volume.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-fixed-readonly-clock.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-fixed-readonly-clock-listed-rates.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-implicit-feedback-capture.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-ten-channel-only.json", kNoStreamableFormat, kNoStreamableFormat, {}},
      // The extension or processing unit is the microphone path's input, as it is in front of a
      // feature unit with a mute.
      {"uac2-extension-unit-fu-no-controls.json", kNoMute, kStarted, {"Kestrel", "HPOut00Wave", "StereoMixIn00Wave"}},
      {"uac2-extension-unit-capture.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "StereoMixIn00Wave"}},
      {"uac2-processing-unit-fu-no-controls.json", kNoMute, kStarted, {"Kestrel", "HPOut00Wave", "StereoMixIn00Wave"}},
      {"uac2-processing-unit-capture.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "StereoMixIn00Wave"}},
      // On the headphone path the unit's output follows the stream.
      {"uac2-processing-unit-render.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      // Four render channels behind a chip render stream (the Ab093V1 HAL, the second build's
      // 4M62 one) or on the class stream.
      {"uac1-four-channel-headset.json", kStarted, kNoHal, {"Kestrel", "SPKOut00Wave", "MicIn00Wave"}},
      {"chip-4m62-four-channel-second-build-headset.json", kStarted, kStarted,
       {"Kestrel", "SPKOut00Wave", "MicIn00Wave"}},
      // A vendor descriptor between two settings of one interface: still one wave filter.
      {"uac1-vendor-descriptor-between-settings.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      {"uac2-vendor-descriptor-between-settings.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      // A vendor descriptor between two units: the units after it stay.
      {"uac2-vendor-descriptor-between-units.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "MicIn00Wave"}},
      // The 32-channel capture interface is left out; the playback starts alone.
      {"uac2-wide-capture-beside-six-channel-playback.json", kStarted, kStarted, {"Kestrel", "SPKOut00Wave"}},
      // Left out before the mono line input, it takes nothing of the line input's stream.
      {"uac2-line-input-behind-wide-capture.json", kStarted, kStarted, {"Kestrel", "SPKOut00Wave", "LineIn00Wave"}},
      // A terminal of ID 0 is a terminal like any.
      {"uac2-speaker-streaming-terminal-zero.json", kStarted, kStarted, {"Kestrel", "SPKOut00Wave"}},
      // The capture streaming terminal's source is the playback's: the capture keeps its filter.
      {"uac1-loopback-capture.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "StreamIn00Wave"}},
      {"uac2-loopback-capture.json", kStarted, kStarted, {"Kestrel", "HPOut00Wave", "StreamIn00Wave"}},
      // The AC-3 interface (format type II) is left out; the PCM playback and capture start.
      {"uac1-six-channel-card-with-ac3-interface.json", kStarted, kStarted, {"Kestrel", "SPKOut00Wave", "LineIn00Wave"}},
      {"uac2-six-channel-card-with-ac3-interface.json", kStarted, kStarted, {"Kestrel", "SPKOut00Wave", "LineIn00Wave"}},
  };
  return rows;
}

std::vector<std::string> SubdeviceNames(const json& report) {
  std::vector<std::string> names;
  for (const json& subdevice : report["subdevices"]) names.push_back(subdevice["name"]);
  return names;
}

// A second of the virtual clock: the device takes or gives the second's frames (less the
// transfer still in flight when the window closes), whatever the endpoint's usage type or the
// clock's access; a stream read at one packet per frame would move an eighth of them.
TEST(DeviceShapes, EachStartsOrIsRefusedAsPinnedAndStreamsEveryFrame) {
  for (const ShapeRow& row : Shapes()) {
    SCOPED_TRACE(row.file);
    std::string output;
    const json report = Report(row.file, "--stream 1 --virtual-clock", &output);
    ASSERT_TRUE(report.is_object()) << output;
    const char* start = IsSecondBuild() ? row.secondBuildStart : row.firstBuildStart;
    EXPECT_EQ(report["start_status"], start) << output;
    EXPECT_EQ(report["remove_status"], kStarted);
    EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
    if (std::string(start) == kNoStreamableFormat) {
      EXPECT_EQ(report["start_error"], "the device offers no format it can stream");
    }
    if (std::string(start) != kStarted) continue;
    EXPECT_EQ(SubdeviceNames(report), std::vector<std::string>(row.subdevices.begin(), row.subdevices.end()));
    // One wave filter an engine, beside the topology filter.
    ASSERT_EQ(report["stream_engines"].size(), row.subdevices.size() - 1);
    const double seconds = report["stream_seconds"];
    EXPECT_EQ(seconds, 1.0);
    for (const json& engine : report["stream_engines"]) {
      SCOPED_TRACE(engine["name"].get<std::string>());
      const json& stream = engine["stream"];
      const double rate = engine["formats"][0]["sample_rate"];
      EXPECT_EQ(stream["status"], kStarted) << stream;
      EXPECT_EQ(stream["errors"], 0) << stream;
      EXPECT_NEAR(stream["frames_at_device"].get<double>(), rate * seconds, rate * seconds * 0.02) << stream;
    }
  }
}

// Each stream's device end is the interface and endpoint the driver selected for it: a capture
// interface left out before a streamed one or a streaming terminal of ID 0 moves no stream onto
// another endpoint. The played file reaches the device and the client records what it sent.
TEST(DeviceShapes, PlaysAndRecordsOnTheEndpointTheDriverSelected) {
  for (const char* file : {"uac2-line-input-behind-wide-capture.json", "uac2-speaker-streaming-terminal-zero.json",
                           "uac2-wide-capture-beside-six-channel-playback.json"}) {
    SCOPED_TRACE(file);
    std::string output;
    const json started = Report(file, "", &output);
    ASSERT_TRUE(started.is_object()) << output;
    const std::string received = TempPath("selected-received.wav");
    const std::string recorded = TempPath("selected-recorded.wav");
    std::string tones;
    std::string more = " --virtual-clock";
    bool records = false;
    for (const json& engine : started["stream_engines"]) {
      if (engine["direction"] == "render") {
        tones = ToneFile(engine["formats"][0]);
        more += " --play " + tones + " --device-recording " + received;
      } else {
        records = true;
        more += " --record " + recorded + " --record-seconds 0.5";
      }
    }
    ASSERT_FALSE(tones.empty()) << "every shape here plays";
    const json report = Report(file, more, &output);
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["play"]["bit_exact"], true) << report["play"];
    EXPECT_EQ(report["device_recording"]["bit_exact"], true) << report["device_recording"];
    if (records) {
      EXPECT_EQ(report["record"]["bit_exact"], true) << report["record"];
    }
    EXPECT_EQ(report["failed"], json::array()) << output;
    for (const std::string& path : {tones, received, recorded}) std::remove(path.c_str());
  }
}

// A left-out interface takes its path with it: the topology filter has no pin, node or jack of
// it, only the paths of the started engines, each streaming pin connected to its wave filter.
TEST(DeviceShapes, ALeftOutInterfaceLeavesNoPinNodeOrJackInTheTopology) {
  const std::string streaming = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";  // a wave filter's bridge
  const std::string speaker = "{DFF21CE1-F70F-11D0-B917-00A0C9223196}";
  const std::string line = "{DFF21FE3-F70F-11D0-B917-00A0C9223196}";
  using Pins = std::vector<std::pair<std::string, std::string>>;  // data flow, category
  const Pins pcmCard = {{"out", streaming}, {"in", streaming}, {"out", speaker}, {"in", line}};
  const struct {
    const char* file;
    Pins pins;
    size_t nodes;
    json jackPins;
    json connectedPins;  // the topology pins the wave filters connect to
  } rows[] = {
      {"uac2-wide-capture-beside-six-channel-playback.json", {{"in", streaming}, {"out", speaker}}, 2, {1}, {0}},
      {"uac1-six-channel-card-with-ac3-interface.json", pcmCard, 4, {2, 3}, {1, 0}},
      {"uac2-six-channel-card-with-ac3-interface.json", pcmCard, 4, {2, 3}, {1, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    std::string output;
    const json report = Report(row.file, "", &output);
    ASSERT_TRUE(report.is_object()) << output;
    ASSERT_EQ(report["start_status"], kStarted) << output;
    ASSERT_FALSE(report["filters"].empty()) << output;
    const json& topology = report["filters"][0];
    ASSERT_EQ(topology["kind"], "topology");
    Pins pins;
    for (const json& pin : topology["pins"]) pins.emplace_back(pin["data_flow"], pin["category"]);
    EXPECT_EQ(pins, row.pins);
    EXPECT_EQ(topology["nodes"].size(), row.nodes) << topology["nodes"];
    json jackPins = json::array();
    for (const json& jack : report["jacks"]) jackPins.push_back(jack["pin"]);
    EXPECT_EQ(jackPins, row.jackPins);
    json connected = json::array();
    for (const json& connection : report["physical_connections"]) {
      connected.push_back(connection["from"] == "Kestrel" ? connection["from_pin"] : connection["to_pin"]);
    }
    EXPECT_EQ(connected, row.connectedPins) << report["physical_connections"];
  }
}

// The settings after a vendor descriptor are the interface's own: the one render filter offers
// the 16-bit setting before it and the 24-bit one after it.
TEST(DeviceShapes, AVendorDescriptorBetweenSettingsLeavesEverySettingOnTheOneFilter) {
  for (const char* file :
       {"uac1-vendor-descriptor-between-settings.json", "uac2-vendor-descriptor-between-settings.json"}) {
    SCOPED_TRACE(file);
    std::string output;
    const json report = Report(file, "", &output);
    ASSERT_TRUE(report.is_object()) << output;
    // Every data range of every pin: one range, with both settings' bits.
    json bits = json::array();
    for (const json& filter : report["filters"]) {
      if (filter["subdevice"] != "HPOut00Wave") continue;
      for (const json& pin : filter["pins"]) {
        for (const json& range : pin.value("data_ranges", json::array())) bits.push_back(range["bits"]);
      }
    }
    EXPECT_EQ(bits, json::array({json({16, 24})})) << output;
  }
}

// The engines of the alias shape are named after their own terminals: the microphone path is
// bound through its own units, not the render path's unit that shares the feature unit's id.
TEST(DeviceShapes, AControlLessFeatureUnitPassesItsPathThrough) {
  if (!IsSecondBuild()) GTEST_SKIP() << "the first build refuses a UAC2 feature unit without mute";
  for (const char* file : {"uac2-fu-no-controls-render.json", "uac2-fu-no-controls-alias.json"}) {
    SCOPED_TRACE(file);
    std::string output;
    const json report = Report(file, "", &output);
    ASSERT_TRUE(report.is_object()) << output;
    ASSERT_EQ(report["stream_engines"].size(), 2u) << output;
    EXPECT_EQ(report["stream_engines"][0]["name"], "HPOut00");
    EXPECT_EQ(report["stream_engines"][1]["name"], "MicIn00");
    EXPECT_EQ(report["stream_engines"][1]["terminal_type"], "microphone");
  }
}

// A read-only mute or volume (the stereo render ones) refuses a set from Windows and reads back
// the device's value (unmuted, the -10 dB its channels start at), not the one asked for; the
// microphone's programmable ones take theirs.
TEST(DeviceShapes, AReadOnlyControlRefusesASetAndKeepsTheDevicesValue) {
  std::string output;
  const json report = Report("uac2-readonly-mute-volume.json",
                             "--set mute#0:mute=1 --set mute#1:mute=1 --set volume#0:volume=-12 "
                             "--set volume#1:volume=-12",
                             &output);
  ASSERT_TRUE(report.is_object()) << output;
  EXPECT_EQ(report["start_status"], kStarted) << output;
  const struct {
    const char* set;
    const char* status;
    json values;
  } expected[] = {
      {"mute#0:mute=1", kStarted, {1}},
      {"mute#1:mute=1", "0xC000000D", {0, 0}},
      {"volume#0:volume=-12", kStarted, {-12.0}},
      {"volume#1:volume=-12", "0xC000000D", {-10.0, -10.0}},
  };
  ASSERT_EQ(report["settings"].size(), std::size(expected)) << output;
  for (size_t i = 0; i < std::size(expected); ++i) {
    const json& setting = report["settings"][i];
    EXPECT_EQ(setting["set"], expected[i].set);
    EXPECT_EQ(setting["status"], expected[i].status) << setting;
    EXPECT_EQ(setting["values"], expected[i].values) << setting;
  }
  EXPECT_EQ(report["pool_outstanding"], json::array()) << output;
}

// A published name is valid text whatever the device's string holds: a pair the cut would split
// is dropped whole and an unpaired surrogate becomes U+FFFD, so the report is written.
TEST(DeviceShapes, PublishedNamesAreValidTextWhateverTheDeviceSends) {
  const struct {
    const char* file;
    const char* friendlyName;
    const char* manufacturer;
  } rows[] = {
      {"hostile/name-cut-splits-surrogate.json", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "Korvel Audio"},
      {"hostile/device-string-unpaired-surrogate.json", "Korvel UAC1 Feedback Headset", "A\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    std::string output;
    const json report = Report(row.file, "", &output);
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["device_properties"]["friendly_name"], row.friendlyName);
    EXPECT_EQ(report["device_properties"]["manufacturer"], row.manufacturer);
  }
}

}  // namespace
