// driver-host on headsets whose playback path passes units of one or several inputs, black box,
// both classes: the render path runs from the output terminal through every such unit to the
// stream's own terminal (a monitor mixing in the microphone too), so each starts, its render
// wave filter is connected to the streaming pin of the topology filter, not to the microphone's,
// and the device takes the stream's frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "uac1/UacDescriptorBuilder.h"
#include "uac2/Uac2DescriptorBuilder.h"

namespace {

using namespace host_test;
using nlohmann::json;

// The headset's ids: the stream's input terminal, the microphone (on the capture path through
// feature unit 5 to streaming terminal 6, described first, so that its terminal is the first
// topology unit) and the headphones; the units between them are the row's.
constexpr uint8_t kStream = 1;
constexpr uint8_t kMicrophone = 4;
constexpr uint8_t kHeadphones = 3;

// The units of the playback path, a class's builder calls for them, and the id the headphones
// take their source from.
struct RenderPath {
  const char* what;
  std::function<void(uac1test::UacDescriptorBuilder&)> uac1;
  std::function<void(uac2test::Uac2DescriptorBuilder&)> uac2;
  uint8_t headphoneSource;
  uint8_t streamTerminal = kStream;
};

const std::vector<RenderPath>& RenderPaths() {
  using B1 = uac1test::UacDescriptorBuilder;
  using B2 = uac2test::Uac2DescriptorBuilder;
  constexpr uint8_t kExtension = 8;  // UAC1's extension unit subtype
  static const std::vector<RenderPath> rows = {
      {"a feature unit", [](B1& b) { b.FeatureUnit(2, kStream, {uac1test::Mute}); },
       [](B2& b) {
         b.FeatureUnit(2, kStream, {uac2test::kMuteVolume, 0, 0});
       },
       2},
      {"a one-input extension unit after a feature unit",
       [](B1& b) { b.FeatureUnit(2, kStream, {uac1test::Mute}).ProcessingUnit(7, {2}, kExtension); },
       [](B2& b) {
         b.FeatureUnit(2, kStream, {uac2test::kMuteVolume, 0, 0}).Extension(7, {2});
       },
       7},
      {"a two-input extension unit of microphone and stream",
       [](B1& b) {
         b.ProcessingUnit(7, {kMicrophone, kStream}, kExtension);
       },
       [](B2& b) {
         b.Extension(7, {kMicrophone, kStream});
       },
       7},
      {"a one-input extension unit after a two-input one",
       [](B1& b) {
         b.ProcessingUnit(8, {kMicrophone, kStream}, kExtension).ProcessingUnit(7, {8}, kExtension);
       },
       [](B2& b) {
         b.Extension(8, {kMicrophone, kStream}).Extension(7, {8});
       },
       7},
      {"a two-input mixer of microphone and stream",
       [](B1& b) {
         b.MixerUnit(7, {kMicrophone, kStream});
       },
       [](B2& b) {
         b.Mixer(7, {kMicrophone, kStream}, {0xFF, 0xFF});
       },
       7},
      {"a mixer taking the stream on both inputs",
       [](B1& b) {
         b.MixerUnit(7, {kStream, kStream});
       },
       [](B2& b) {
         b.Mixer(7, {kStream, kStream}, {0xFF, 0xFF});
       },
       7},
      // ID 0 is an id like any: no unit takes it for "no source".
      {"a feature unit after a stream terminal of ID 0", [](B1& b) { b.FeatureUnit(2, 0, {uac1test::Mute}); },
       [](B2& b) {
         b.FeatureUnit(2, 0, {uac2test::kMuteVolume, 0, 0});
       },
       2, 0},
  };
  return rows;
}

std::vector<uint8_t> Uac1Headset(const RenderPath& path) {
  uac1test::UacDescriptorBuilder b;
  b.AcInterface(0).InputTerminal(kMicrophone, 0x0201, 1).FeatureUnit(5, kMicrophone, {uac1test::Mute});
  b.OutputTerminal(6, 0x0101, 5).InputTerminal(path.streamTerminal, 0x0101);
  path.uac1(b);
  b.OutputTerminal(kHeadphones, 0x0302, path.headphoneSource);
  return b.AsInterface(1, 0)
      .AsInterface(1, 1)
      .AsGeneral(path.streamTerminal)
      .FormatTypeI(2, 2, 16, {48000})
      .IsoEndpoint(0x01, 196)
      .AsInterface(2, 0)
      .AsInterface(2, 1)
      .AsGeneral(6)
      .FormatTypeI(1, 2, 16, {48000})
      .IsoEndpoint(0x82, 98)
      .Build();
}

std::vector<uint8_t> Uac2Headset(const RenderPath& path) {
  uac2test::Uac2DescriptorBuilder b;
  b.ClockSource(10).InputTerminal(kMicrophone, 0x0201, 10, 1).FeatureUnit(5, kMicrophone, {uac2test::kMuteVolume, 0});
  b.OutputTerminal(6, 0x0101, 5, 10).InputTerminal(path.streamTerminal, 0x0101, 10, 2);
  path.uac2(b);
  b.OutputTerminal(kHeadphones, 0x0302, path.headphoneSource, 10);
  return b.Streaming(1, path.streamTerminal, 2, {{2, 16}}).Streaming(2, 6, 1, {{2, 16}}, false).Build();
}

// An example of the class that the class HAL starts in both builds, with these descriptors.
std::string DeviceFile(bool uac2, const std::vector<uint8_t>& configuration) {
  std::ifstream in(Device(uac2 ? "uac2-generic-headset.json" : "uac1-loop-selector-lists-itself.json"));
  json file = json::parse(in);
  file["configuration_descriptor"] = uac1test::UacDescriptorBuilder::Hex(configuration);
  file.erase("controls");
  const std::string path = TempPath(uac2 ? "render-path-uac2.json" : "render-path-uac1.json");
  std::ofstream(path) << file.dump();
  return path;
}

// The category of a streaming terminal's topology pin (KSCATEGORY_AUDIO).
const char* const kStreamingPinCategory = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

const json* TopologyPin(const json& report, int pin) {
  for (const json& filter : report["filters"]) {
    if (filter["kind"] == "topology" && pin >= 0 && size_t(pin) < filter["pins"].size()) return &filter["pins"][pin];
  }
  return nullptr;
}

void ExpectStartsConnectedAndStreams(bool uac2) {
  for (const RenderPath& path : RenderPaths()) {
    SCOPED_TRACE(std::string(uac2 ? "UAC2: " : "UAC1: ") + path.what);
    const std::string file = DeviceFile(uac2, uac2 ? Uac2Headset(path) : Uac1Headset(path));
    std::string output;
    const json report = ReportOnFile(file, "--stream 0.1 --virtual-clock", &output);
    std::remove(file.c_str());
    ASSERT_TRUE(report.is_object()) << output;
    EXPECT_EQ(report["start_status"], "0x00000000") << output;
    EXPECT_EQ(report["hal"], uac2 ? "CHalUAC20" : "CHalUAC10");
    EXPECT_EQ(report["pool_outstanding"], json::array());
    ASSERT_EQ(report["stream_engines"].size(), 2u) << output;
    int renderConnections = 0;
    for (const json& connection : report["physical_connections"]) {
      if (connection["from"] != "HPOut00Wave") continue;
      ++renderConnections;
      const json* pin = TopologyPin(report, connection["to_pin"]);
      ASSERT_NE(pin, nullptr) << connection;
      EXPECT_EQ((*pin)["data_flow"], "in") << connection;
      EXPECT_EQ((*pin)["category"], kStreamingPinCategory) << "the render wave filter is wired to " << *pin;
    }
    EXPECT_EQ(renderConnections, 1) << report["physical_connections"];
    const double seconds = report["stream_seconds"];
    for (const json& engine : report["stream_engines"]) {
      SCOPED_TRACE(engine["name"].get<std::string>());
      const json& stream = engine["stream"];
      const double rate = engine["formats"][0]["sample_rate"];
      EXPECT_EQ(stream["status"], "0x00000000") << stream;
      // The window's frames less the 10-ms transfer still in flight when it closes: 0.99 of a
      // second's.
      EXPECT_GE(stream["frames_at_device"].get<double>(), rate * (seconds - 0.0101)) << stream;
    }
  }
}

TEST(RenderPathShapes, Uac1PathsThroughUnitsOfOneOrSeveralInputsStartConnectedAndStream) {
  ExpectStartsConnectedAndStreams(false);
}

TEST(RenderPathShapes, Uac2PathsThroughUnitsOfOneOrSeveralInputsStartConnectedAndStream) {
  ExpectStartsConnectedAndStreams(true);
}

}  // namespace
