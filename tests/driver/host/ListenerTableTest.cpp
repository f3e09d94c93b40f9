// Every example headset as a listener hears it, black box through driver-host on the virtual
// clock: a quarter second with a tone of its own on each client channel played through the first
// render filter, measured at the device. With the effect unit off the device channels carry the
// client channels as the plain 8-to-2 down-mix does (left = FL + 0.707 C + LFE + BL + SL, right
// = FR + 0.707 C + LFE + BR + SR) or, where the device takes every channel, one to one; switched
// on the output changes, every device channel still sounds and every client channel is still
// heard; the render path's volume node at -12 dB takes 12 dB off what the listener hears (where
// a chip's driver maps it through the chip's level table, the table's device level) and its mute
// silences it; nothing clicks. The capture filter records the device's test tones bit-exact; the
// capture path's volume node at -20 dB takes 20 dB off the recording (where a chip's driver maps
// it through the chip's table, the table's device level) and its mute silences it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "DriverHostRun.h"
#include "FirstBuildOnly.h"
#include "RecordedLevels.h"
#include "ToneFile.h"
#include "devices/AudioEndpoints.h"
#include "host/DeviceAudio.h"

namespace {

using namespace host_test;
using nlohmann::json;

constexpr double kLevelToleranceDb = 0.5;
constexpr double kSilentDb = -40;  // what a channel not mixed in may show: the tones' leakage
constexpr double kChangedDb = 1;   // an effect unit switched on moves some level this much
constexpr double kVolumeToleranceDb = 1;

const char* const kAudioCategory = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
const char* const kVolumeNode = "{3A5ACC00-C557-11D0-8A2B-00A0C9255AC1}";
const char* const kMuteNode = "{02B223C0-C557-11D0-8A2B-00A0C9255AC1}";
const char* const kDevSpecificNode = "{941C7AC0-C559-11D0-8A2B-00A0C9255AC1}";

using Matrix = std::vector<std::vector<double>>;  // device channel x client channel, linear gain

Matrix Identity(size_t channels) {
  Matrix m(channels, std::vector<double>(channels, 0));
  for (size_t c = 0; c < channels; ++c) m[c][c] = 1;
  return m;
}

// The channel mixer's plain 8-to-2 table: FL FR C LFE BL BR SL SR.
Matrix PlainDownMix() { return {{1, 0, 0.707, 1, 1, 0, 1, 0}, {0, 1, 0.707, 1, 0, 1, 0, 1}}; }

// The 7J17 render streams exchange the third and fourth channel pairs of 8-channel audio.
Matrix ThirdAndFourthPairsSwapped() {
  Matrix m = Identity(8);
  std::swap(m[4], m[6]);
  std::swap(m[5], m[7]);
  return m;
}

std::optional<Matrix> ExpectedMix(const std::string& file, size_t client, size_t device) {
  // A chip stream gives a wider device frame the down-mix pair in its first slots, silence after.
  if (client == 8 && device >= 2 && device < 8) {
    Matrix m = PlainDownMix();
    m.resize(device, std::vector<double>(client, 0));
    return m;
  }
  if (client == 8 && device == 8 && file == "chip-7j17-headset.json" && !IsSecondBuild()) {
    return ThirdAndFourthPairsSwapped();
  }
  if (client == device) return Identity(client);
  return std::nullopt;
}

// A render feature unit that declares no controls gives the path no volume node (its mute is the
// driver's own).
bool WithoutRenderControls(const std::string& file) { return file == "uac2-fu-no-controls-render.json"; }

// Render mute and volume the device lets the host read only: a set is refused and the device
// keeps its level.
bool ReadOnlyRenderControls(const std::string& file) { return file == "uac2-readonly-mute-volume.json"; }

// What the listener hears of the render volume node at -12 dB: the first build maps it through
// the 7J14 unit 9 and 7J17 output unit level tables to the device levels those give; the second
// build drives both chips as class devices.
double HeardVolumeChangeDb(const std::string& file) {
  if (!IsSecondBuild() && file == "chip-7j14-headset.json") return -28;
  if (!IsSecondBuild() && file == "chip-7j17-headset.json") return -27;
  return -12;
}

// A capture path whose feature unit declares no controls, or that has none, gives no volume
// node; its mute is the driver's own, which silences what the device sent.
bool WithoutCaptureControls(const std::string& file) {
  return file == "uac2-fu-no-controls-capture.json" || file == "uac2-fu-no-controls-alias.json" ||
         file == "uac2-extension-unit-capture.json" || file == "uac2-extension-unit-fu-no-controls.json" ||
         file == "uac2-processing-unit-capture.json" || file == "uac2-processing-unit-fu-no-controls.json" ||
         file == "uac1-loopback-capture.json" || file == "uac2-loopback-capture.json";
}

// The device's levels, in dB, that the capture volume node at 0 and at -20 dB give. A class
// feature unit takes the node's value. The first build maps the 7J14 and 7J29 unit 13 and the
// 7J17 unit 8 volumes through the chips' own tables, whose ranges step by 1.5 dB (-20 dB is
// set as -19.5 dB, or as the 7J29's least, -13.5 dB): 7J14 (shown + 36) / 1.5 - 28 whole dB,
// 7J17 shown x 8/3, 7J29 1.5 dB of gain a step above -13.5 dB. The device applies its register
// as a class device does; the 7J29 at 0 dB clips the tone.
struct CaptureLevels {
  double atZero;
  double atMinus20;
};
CaptureLevels CaptureDeviceLevelsDb(const std::string& file) {
  if (!IsSecondBuild() && file == "chip-7j14-headset.json") return {-4, -17};
  if (!IsSecondBuild() && file == "chip-7j17-headset.json") return {0, -52};
  if (!IsSecondBuild() && file == "chip-7j29-headset.json") return {13.5, 0};
  return {0, -20};
}

// The peak of the device's capture tone at a device level: its own level, full scale at most.
double RecordedToneDb(double deviceLevelDb) {
  return std::min(0.0, 20 * std::log10(testbed::kTestToneLevel) + deviceLevelDb);
}

// The 7J17's device-specific nodes are its LED switch and the like: no effect unit on its path.
bool WithoutEffectUnit(const std::string& file) { return file == "chip-7j17-headset.json"; }

// How the effect unit on the render path is switched on: its device-specific value, or, for the
// 352Q effect unit, the first of its value array's parameters.
std::string EffectOn(const std::string& file) {
  const bool valueArray = !IsSecondBuild() && (file == "chip-352q-headset.json" || file == "chip-352t-headset.json");
  return valueArray ? "param[0]=1" : "dev_specific=1";
}

double Db(const json& value) { return value.is_null() ? -200.0 : value.get<double>(); }

// The nodes a bridge pin's audio passes through, in order (render: from the pin the wave filter
// feeds; capture: back from the pin that feeds the wave filter), the first volume and mute among
// them and every device-specific node (one of them is the render path's effect unit).
struct AudioPath {
  std::vector<size_t> nodes;
  std::optional<size_t> volume, mute;
  std::vector<size_t> devSpecific;
};

enum class Direction { Render, Capture };

// The nodes of one branch from `at` to where it ends, the later connections tried first; one
// ending at a bridge pin only when anyPin (a capture fed by the playback's streaming pin branches
// off the render path to one).
bool WalkBranch(const json& topology, bool render, bool anyPin, const json& at, std::vector<size_t>* nodes) {
  const char* const here = render ? "from" : "to";
  const char* const there = render ? "to" : "from";
  const json& connections = topology["connections"];
  bool tried = false;
  for (size_t i = connections.size(); i-- > 0;) {
    const json& c = connections[i];
    const bool fromHere = at.contains("pin") ? c[here].value("pin", -1) == at["pin"].get<int>()
                                             : c[here].value("node", -1) == at["node"].get<int>();
    if (!fromHere) continue;
    tried = true;
    const json& next = c[there];
    if (next.contains("pin")) {
      if (anyPin || topology["pins"][next["pin"].get<size_t>()]["category"] != kAudioCategory) return true;
      continue;
    }
    if (nodes->size() > topology["nodes"].size()) return true;  // a loop: stop where it is
    nodes->push_back(next["node"]);
    if (WalkBranch(topology, render, anyPin, {{"node", next["node"]}}, nodes)) return true;
    nodes->pop_back();
  }
  return !tried;
}

AudioPath FindPath(const json& topology, Direction direction) {
  const bool render = direction == Direction::Render;
  AudioPath path;
  std::optional<size_t> pin;
  for (size_t p = 0; p < topology["pins"].size(); ++p) {
    const json& entry = topology["pins"][p];
    if (!pin && entry["data_flow"] == (render ? "in" : "out") && entry["category"] == kAudioCategory) pin = p;
  }
  if (!pin) return path;
  if (!WalkBranch(topology, render, false, {{"pin", *pin}}, &path.nodes)) {
    WalkBranch(topology, render, true, {{"pin", *pin}}, &path.nodes);
  }
  for (size_t node : path.nodes) {
    const json& type = topology["nodes"][node]["type"];
    if (type == kVolumeNode && !path.volume) path.volume = node;
    if (type == kMuteNode && !path.mute) path.mute = node;
    if (type == kDevSpecificNode) path.devSpecific.push_back(node);
  }
  return path;
}

// What the listener hears of each device channel: the endpoint's peak through the device's own
// controls; none when silent.
std::vector<double> HeardPeaksDb(const json& levels) {
  std::vector<double> heard;
  const json& gains = levels["device_gain_db"];
  for (size_t d = 0; d < levels["peak_dbfs"].size(); ++d) {
    const json gain = d < gains.size() ? gains[d] : json(0.0);
    heard.push_back(gain.is_null() ? -200 : Db(levels["peak_dbfs"][d]) + gain.get<double>());
  }
  return heard;
}

std::string Describe(const json& levels) { return "matrix_db " + levels["matrix_db"].dump(); }

void ExpectMix(const json& levels, const Matrix& expected) {
  const json& matrix = levels["matrix_db"];
  ASSERT_EQ(matrix.size(), expected.size()) << Describe(levels);
  for (size_t d = 0; d < expected.size(); ++d) {
    ASSERT_EQ(matrix[d].size(), expected[d].size()) << Describe(levels);
    for (size_t c = 0; c < expected[d].size(); ++c) {
      const double got = Db(matrix[d][c]);
      if (expected[d][c] == 0) {
        EXPECT_LT(got, kSilentDb) << "device channel " << d << " takes client channel " << c << "; "
                                  << Describe(levels);
      } else {
        EXPECT_NEAR(got, 20 * std::log10(expected[d][c]), kLevelToleranceDb)
            << "device channel " << d << ", client channel " << c << "; " << Describe(levels);
      }
    }
  }
}

// A recording that holds what the device sent, compared from no later than its first millisecond.
void ExpectRecordedExact(const json& record) {
  EXPECT_EQ(record["bit_exact"], true) << record;
  const double rate = record["format"]["sample_rate"];
  EXPECT_GE(record["frames_compared"].get<double>(), rate * (kToneSeconds - 0.001)) << record;
}

// The status of the report's setting of that node.
json SettingStatus(const json& report, std::optional<size_t> node) {
  for (const json& setting : report["settings"]) {
    if (node && setting.value("node", -1) == static_cast<int>(*node)) return setting["status"];
  }
  return nullptr;
}

class ListenerTable : public ::testing::TestWithParam<std::string> {};

TEST_P(ListenerTable, HearsWhatTheClientPlayedAndRecordsWhatTheDeviceSent) {
  const std::string file = GetParam();
  std::string output;
  const json info = Report(file, "", &output);
  ASSERT_TRUE(info.is_object()) << output;
  if (info["start_status"] != "0x00000000") {
    // What it starts on is pinned with every other file; nothing here to listen to.
    return;
  }
  const std::string record = TempPath("record.wav");
  const json* render = nullptr;
  bool capture = false;
  for (const json& engine : info["stream_engines"]) {
    if (engine["direction"] == "render" && render == nullptr) render = &engine;
    capture = capture || engine["direction"] == "capture";
  }
  const AudioPath path = render != nullptr ? FindPath(info["filters"][0], Direction::Render) : AudioPath{};
  const AudioPath capturePath = capture ? FindPath(info["filters"][0], Direction::Capture) : AudioPath{};
  const std::string tones = render != nullptr ? ToneFile((*render)["formats"][0]) : "";
  const std::string play = "--virtual-clock" + (render != nullptr ? " --play " + tones : std::string());
  const std::string run =
      play + (capture ? " --record " + record + " --record-seconds " + std::to_string(kToneSeconds) : "");
  const auto set = [](std::optional<size_t> node, const std::string& what) {
    return node ? " --set " + std::to_string(*node) + ":" + what : std::string();
  };

  const json off = Report(file, run + set(path.volume, "volume=0") + set(capturePath.volume, "volume=0"), &output);
  ASSERT_TRUE(off.is_object()) << output;
  std::vector<double> recordedOff;
  if (capture) {
    SCOPED_TRACE("capture at 0 dB");
    ExpectRecordedExact(off["record"]);
    recordedOff = RecordedPeaksDb(record);
    for (double peak : recordedOff) EXPECT_GT(peak, kSilentDb) << json(recordedOff);
    EXPECT_EQ(capturePath.volume.has_value(), !WithoutCaptureControls(file))
        << "capture path " << json(capturePath.nodes);
    EXPECT_TRUE(capturePath.mute.has_value()) << "no mute node on the capture path " << json(capturePath.nodes);
  }
  if (capturePath.volume) {
    SCOPED_TRACE("capture volume at -20 dB");
    const json quieter =
        Report(file, run + set(path.volume, "volume=0") + set(capturePath.volume, "volume=-20"), &output);
    ASSERT_TRUE(quieter.is_object()) << output;
    EXPECT_EQ(SettingStatus(quieter, capturePath.volume), "0x00000000") << quieter["settings"];
    ExpectRecordedExact(quieter["record"]);
    const std::vector<double> after = RecordedPeaksDb(record);
    ASSERT_EQ(after.size(), recordedOff.size());
    const CaptureLevels levels = CaptureDeviceLevelsDb(file);
    const double change = RecordedToneDb(levels.atMinus20) - RecordedToneDb(levels.atZero);
    for (size_t c = 0; c < after.size(); ++c) {
      EXPECT_NEAR(after[c] - recordedOff[c], change, kVolumeToleranceDb)
          << "channel " << c << ": " << json(recordedOff) << " then " << json(after);
    }
  }
  if (capturePath.mute) {
    SCOPED_TRACE("capture muted");
    const json muted = Report(file, run + set(capturePath.mute, "mute=1"), &output);
    ASSERT_TRUE(muted.is_object()) << output;
    EXPECT_EQ(SettingStatus(muted, capturePath.mute), "0x00000000") << muted["settings"];
    if (WithoutCaptureControls(file)) {
      EXPECT_EQ(muted["record"]["bit_exact"], false) << muted["record"];
    } else {
      ExpectRecordedExact(muted["record"]);
    }
    for (double peak : RecordedPeaksDb(record)) EXPECT_EQ(peak, -200) << "the client records sound";
  }
  if (render == nullptr) {
    std::remove(record.c_str());
    return;
  }

  EXPECT_EQ(off["play"]["status"], "0x00000000") << off["play"];
  const json& levels = off["levels"];
  const size_t clientChannels = (*render)["formats"][0]["channels"];
  const std::optional<Matrix> mix = ExpectedMix(file, clientChannels, levels["matrix_db"].size());
  ASSERT_TRUE(mix.has_value()) << clientChannels << " client channels to " << levels["matrix_db"].size();
  {
    SCOPED_TRACE("effect unit off");
    ExpectMix(levels, *mix);
    EXPECT_EQ(levels["clicks"], json::array());
  }

  EXPECT_EQ(path.volume.has_value(), !WithoutRenderControls(file)) << "volume node on the render path " << json(path.nodes);
  EXPECT_TRUE(path.mute.has_value()) << "no mute node on the render path " << json(path.nodes);
  if (path.volume) {
    SCOPED_TRACE("volume at -12 dB");
    const json quieter = Report(file, play + set(path.volume, "volume=-12"), &output);
    ASSERT_TRUE(quieter.is_object()) << output;
    const bool readOnly = ReadOnlyRenderControls(file);
    EXPECT_EQ(quieter["settings"][0]["status"], readOnly ? "0xC000000D" : "0x00000000") << quieter["settings"];
    const std::vector<double> before = HeardPeaksDb(levels);
    const std::vector<double> after = HeardPeaksDb(quieter["levels"]);
    ASSERT_EQ(after.size(), before.size());
    const double change = readOnly ? 0 : HeardVolumeChangeDb(file);
    for (size_t d = 0; d < before.size(); ++d) {
      EXPECT_NEAR(after[d] - before[d], change, kVolumeToleranceDb)
          << "device channel " << d << ": " << json(before) << " then " << json(after);
    }
  }
  if (path.mute) {
    SCOPED_TRACE("muted");
    const json muted = Report(file, play + set(path.mute, "mute=1"), &output);
    ASSERT_TRUE(muted.is_object()) << output;
    if (ReadOnlyRenderControls(file)) {
      EXPECT_EQ(muted["settings"][0]["status"], "0xC000000D") << muted["settings"];
      EXPECT_EQ(HeardPeaksDb(muted["levels"]), HeardPeaksDb(levels)) << muted["levels"];
    } else {
      for (double heard : HeardPeaksDb(muted["levels"])) EXPECT_EQ(heard, -200) << muted["levels"];
    }
  }
  // The second build's chip feature units carry no effect unit: nothing device-specific on the path.
  if (clientChannels > 2 && !path.devSpecific.empty() && !WithoutEffectUnit(file)) {
    SCOPED_TRACE("effect unit on");
    // Which device-specific node is the effect unit the topology does not say: the one whose
    // switch changes what the device gets.
    json heard = json::array();
    bool changed = false;
    for (size_t node : path.devSpecific) {
      const json on = Report(file, play + set(node, EffectOn(file)), &output);
      ASSERT_TRUE(on.is_object()) << output;
      const json& onLevels = on["levels"];
      heard.push_back({{"node", node}, {"settings", on["settings"]}, {"matrix_db", onLevels["matrix_db"]}});
      double moved = 0;
      for (size_t d = 0; d < mix->size() && d < onLevels["matrix_db"].size(); ++d) {
        for (size_t c = 0; c < (*mix)[d].size(); ++c) {
          const double expected = (*mix)[d][c] == 0 ? kSilentDb : 20 * std::log10((*mix)[d][c]);
          moved = std::max(moved, std::fabs(std::max(Db(onLevels["matrix_db"][d][c]), kSilentDb) - expected));
        }
      }
      if (on["settings"][0]["status"] != "0x00000000" || moved <= kChangedDb) continue;
      changed = true;
      // Every device channel the mix reaches still sounds; a slot the chip stream leaves
      // silent stays so.
      for (size_t d = 0; d < onLevels["peak_dbfs"].size() && d < mix->size(); ++d) {
        const bool reached = std::any_of((*mix)[d].begin(), (*mix)[d].end(), [](double g) { return g != 0; });
        const double peak = Db(onLevels["peak_dbfs"][d]);
        EXPECT_TRUE(reached ? peak > kSilentDb : peak < kSilentDb) << "device channel " << d << ": " << onLevels;
      }
      for (size_t c = 0; c < clientChannels; ++c) {
        double loudest = -200;
        for (const json& row : onLevels["matrix_db"]) loudest = std::max(loudest, Db(row[c]));
        EXPECT_GT(loudest, kSilentDb) << "client channel " << c << " is lost; " << Describe(onLevels);
      }
      EXPECT_EQ(onLevels["clicks"], json::array());
      break;
    }
    EXPECT_TRUE(changed) << "no device-specific node on the render path changes the output: " << heard;
  }
  for (const std::string& scratch : {tones, record}) std::remove(scratch.c_str());
}

std::vector<std::string> ExampleFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(KORVEL_TESTBED_DEVICES)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  std::string name = info.param.substr(0, info.param.size() - 5);
  for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

INSTANTIATE_TEST_SUITE_P(EveryExample, ListenerTable, ::testing::ValuesIn(ExampleFiles()), TestName);

}  // namespace
