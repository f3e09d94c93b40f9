// The 2R58 family's parsers on virtual UAC2 headsets: the stream classes and records each
// variant publishes (7.1 on the render path whose terminal node is the HAL's first unit, or on
// every one on 2R58V2; the chip masks and the mask-less second set on capture), the channel
// conversion unit on 2R58V2 render streams, the chip feature unit's effect units by unit id and
// controls, and the chip output terminals' own one-entry lists.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <map>
#include <set>

#include "chips/common/ChipRenderStream.h"
#include "common/PoolTag.h"
#include "FirstBuildOnly.h"
#include "chips/2r58/USB2R58V1Units.h"
#include "chips/ChipTerminalChecks.h"
#include "uac1/StreamClient.h"
#include "uac2/Uac2DescriptorBuilder.h"
#include "uac2/Uac2TestSupport.h"

namespace {

using namespace uac1test;
using uac2test::kMute;
using uac2test::kMuteVolume;
using uac2test::kVolume;
using uac2test::Uac2DescriptorBuilder;
using K = UsbHalKind;

constexpr ULONG kTagSrHp = MakePoolTag("SrHp");  // the channel conversion unit
constexpr uint32_t kEffectControl = 0x3u << 22;  // vendor control 140 (selector 12) in a block entry

uint64_t Outstanding(ULONG tag) {
  uint64_t blocks = 0;
  for (const auto& usage : platform::OutstandingPool())
    if (usage.tag == tag) blocks += usage.count;
  return blocks;
}

// Headphones behind feature unit 2, a microphone of micChannels behind unit 5; the render
// input terminal before or after the clock source.
std::vector<uint8_t> Headset(bool terminalFirst, uint8_t micChannels, uint32_t renderControls = kMuteVolume,
                             uint16_t outputType = 0x0302, uint8_t featureId = 2, uint8_t renderChannels = 2) {
  Uac2DescriptorBuilder builder;
  if (terminalFirst) builder.InputTerminal(1, 0x0101, 10, renderChannels).ClockSource(10);
  else builder.ClockSource(10).InputTerminal(1, 0x0101, 10, renderChannels);
  builder.FeatureUnit(featureId, 1, {renderControls, 0, 0})
      .OutputTerminal(3, outputType, featureId, 10)
      .InputTerminal(4, 0x0201, 10, micChannels)
      .FeatureUnit(5, 4, {kMuteVolume})
      .OutputTerminal(6, 0x0101, 5, 10)
      .Streaming(1, 1, renderChannels, {{2, 16}})
      .Streaming(2, 6, micChannels, {{2, 16}}, false);
  return builder.Build();
}

// The unit's memory holds a vendor block whose master entry has the given bits.
void VendorBlock(Uac1HalFixture& device, uint8_t unit, uint32_t master) {
  std::vector<uint8_t> block(22, 0);
  block[16] = 22;
  for (int i = 0; i < 4; ++i) block[18 + i] = uint8_t(master >> (8 * i));
  const auto mem = [unit](uint16_t address) {
    return [unit, address](const testbed::SetupPacket& s) {
      return s.requestType == 0xA1 && s.request == 0x03 && s.value == address && (s.index >> 8) == unit;
    };
  };
  uac2test::Answer(device, mem(0x10), {block[16], block[17]});
  uac2test::Answer(device, mem(0x00), block);
  // The effect switch itself, two bytes on the master channel: off, every write taken.
  uac2test::Answer(device,
                   [unit](const testbed::SetupPacket& s) {
                     return s.request == 0x01 && s.value == 0x8C00 && (s.index >> 8) == unit;
                   },
                   {0, 0});
}

TestDeviceOptions Options(K kind, uint16_t vendor = 0x3F12, uint16_t product = 0x0C10) {
  TestDeviceOptions options = uac2test::Uac2Options(vendor, product);
  options.Uac2 = false;
  options.Hal = kind;
  return options;
}

std::set<std::pair<int, ULONG>> Layouts(const std::vector<WAVEFORMATEXTENSIBLE>& formats) {
  std::set<std::pair<int, ULONG>> layouts;
  for (const auto& f : formats) layouts.insert({f.Format.nChannels, f.dwChannelMask});
  return layouts;
}

struct StreamCase {
  const char* What;
  K Kind;
  bool TerminalFirst;
  uint8_t MicChannels;
  std::set<std::pair<int, ULONG>> Render;
  std::set<std::pair<int, ULONG>> Capture;
  bool RenderV2;  // CJQ2R58V2Render with the channel conversion unit, else CJQ2R58V1Render
};

TEST(Chip2R58Parse, EachVariantPublishesItsRecordsOnItsStreamClasses) {
  const StreamCase cases[] = {
      {"V1, render node is unit 0", K::Hal2R58V1, true, 1, {{8, 0x63F}}, {{1, 0x4}, {1, 0}}, false},
      {"V1, clock first", K::Hal2R58V1, false, 2, {{2, 0x3}}, {{2, 0x3}, {2, 0}}, false},
      {"V1 customer, six-channel microphone", K::HalKZL2R58V1WQK, true, 6, {{8, 0x63F}}, {{6, 0}}, false},
      {"V2, clock first", K::Hal2R58V2, false, 1, {{8, 0x63F}}, {{1, 0x4}, {1, 0}}, true},
      {"V2, three-channel microphone", K::Hal2R58V2, true, 3, {{8, 0x63F}}, {{3, 0}}, true},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.What);
    const uint64_t conversions = Outstanding(kTagSrHp);
    Uac1HalFixture device(Headset(c.TerminalFirst, c.MicChannels), Options(c.Kind));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(Layouts(device.EngineFormats(0)), c.Render);
    EXPECT_EQ(Layouts(device.EngineFormats(1)), c.Capture);
    const auto render = device.EngineFormats(0);
    ASSERT_FALSE(render.empty());
    EXPECT_EQ(render.front().Format.nBlockAlign, render.front().Format.nChannels * 2);
    // One record per rate and set: the clock's rates for each.
    EXPECT_EQ(device.EngineFormats(1).size() % c.Capture.size(), 0u);
    StreamEngineBaseInterface* engine = nullptr;
    ASSERT_EQ(device.Hal()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
    EXPECT_EQ(dynamic_cast<CJQ2R58V2Render*>(engine) != nullptr, c.RenderV2);
    EXPECT_EQ(dynamic_cast<CJQ2R58V1Render*>(engine) != nullptr, !c.RenderV2);
    ASSERT_EQ(device.Hal()->GetStreamEngine(1, &engine), STATUS_SUCCESS);
    EXPECT_NE(dynamic_cast<CUSBStream20Capture*>(engine), nullptr);
    EXPECT_EQ(Outstanding(kTagSrHp) > conversions, c.RenderV2) << "the channel conversion unit";
  }
}

TEST(Chip2R58Parse, AChannelConversionThatCannotBeHadFailsTheParse) {
  Uac1HalFixture device(Headset(false, 1), Options(K::Hal2R58V2));
  platform::FailPoolTag(kTagSrHp);
  EXPECT_FALSE(NT_SUCCESS(device.Start()));
  platform::ClearFaults();
}

// A client that plays one level on every channel of its format.
struct LevelClient {
  int16_t level = 0;
  WAVEFORMATEXTENSIBLE format = {};
  static void Callback(PVOID context, PVOID argument, PVOID) {
    auto* self = static_cast<LevelClient*>(context);
    auto* message = static_cast<StreamNotifyMessage*>(argument);
    if (message->Type != kStreamNotifyRenderPull) return;
    auto* out = static_cast<int16_t*>(message->Payload.Data.Buffer);
    for (ULONG i = 0; i < message->Payload.Data.Bytes / sizeof(int16_t); ++i) out[i] = self->level;
  }
};

// What the render endpoint received of a client that played level on every channel of the
// render engine's first format for 200 ms.
testbed::EndpointRecord PlayLevel(Uac1HalFixture& device, int16_t level) {
  LevelClient client;
  client.level = level;
  client.format = device.EngineFormats(0).front();
  {
    RunningClient running(device.EngineStream(0), client.format, 2, LevelClient::Callback, &client);
    EXPECT_EQ(running.Status, STATUS_SUCCESS);
    platform::AdvanceMs(200);
  }
  return device.Device().Endpoints().Recorded(0x02);
}

// A 2R58V2 render stream takes 8 channels from the client and sends the device the down-mixed
// pair, limited: eight channels near full scale fold into a pair that neither wraps nor clips
// beyond full scale.
TEST(Chip2R58Parse, TheV2RenderStreamSendsTheDeviceADownMixedLimitedPair) {
  Uac1HalFixture device(Headset(false, 1), Options(K::Hal2R58V2));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  ASSERT_EQ(device.EngineFormats(0).front().Format.nChannels, 8);
  const std::vector<uint8_t> bytes = PlayLevel(device, 30000).bytes;
  ASSERT_GE(bytes.size(), 4 * 4800u) << "two channels of 16 bits at the device";
  int peak = 0;
  for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    const int sample = int16_t(bytes[i] | (bytes[i + 1] << 8));
    ASSERT_GE(sample, 0) << "a wrapped sample at byte " << i;
    peak = std::max(peak, sample);
  }
  EXPECT_GT(peak, 16384) << "the mix reaches the device";
  device.Stop();
}

// A four-channel render setting: the 2R58V2 stream gives the device frames of four slots, the
// down-mixed pair then silence, at the clock's rate; 2R58V1 lays the path out stereo, which its
// stream cannot widen in place, so it publishes no render format (none a client could open)
// and the capture engine starts alone.
TEST(Chip2R58Parse, AFourChannelRenderSettingGetsFourSlotsAFrameOrOffersNothing) {
  {
    SCOPED_TRACE("CHal2R58V1: stereo on the path");
    Uac1HalFixture device(Headset(false, 1, kMuteVolume, 0x0302, 2, 4), Options(K::Hal2R58V1));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_EQ(device.StreamableEngineDirections(), std::vector<ULONG>{1}) << "capture only";
  }
  SCOPED_TRACE("CHal2R58V2: 7.1 on the path");
  Uac1HalFixture device(Headset(false, 1, kMuteVolume, 0x0302, 2, 4), Options(K::Hal2R58V2));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  ASSERT_EQ(device.EngineFormats(0).front().Format.nChannels, 8);
  const testbed::EndpointRecord record = PlayLevel(device, 1000);
  ASSERT_GE(record.packetBytes.size(), 1000u);
  const double rate = device.EngineFormats(0).front().Format.nSamplesPerSec;
  EXPECT_NEAR(double(record.bytes.size()) / 8, rate * record.packetBytes.size() / 8000, rate / 1000)
      << "frames of four 16-bit slots at the clock's rate";
  size_t sounding = 0;
  for (size_t frame = 0; (frame + 1) * 8 <= record.bytes.size(); ++frame) {
    const auto* slots = reinterpret_cast<const int16_t*>(&record.bytes[frame * 8]);
    ASSERT_EQ(slots[2], 0) << "frame " << frame;
    ASSERT_EQ(slots[3], 0) << "frame " << frame;
    sounding += slots[0] > 0 && slots[1] > 0 ? 1 : 0;
  }
  EXPECT_GT(sounding, record.bytes.size() / 16) << "the pair carries the mix";
  device.Stop();
}

struct UnitCase {
  const char* What;
  uint8_t FeatureId;
  uint32_t Controls;
  uint32_t Vendor;
  NTSTATUS Start;
  std::vector<ULONG> FeatureChildren;  // type codes in creation order
};

// Unit 2 carries the 2R58V1 effect unit before its mute (when it has one) and the surround unit
// after its other controls (when its vendor block reports control 140); mute gates nothing.
TEST(Chip2R58Parse, TheHeadphoneFeatureUnitCarriesTheEffectUnitsItsControlsCallFor) {
  SKIP_IN_SECOND_BUILD("the second build gives every control a feature control of its own");
  const UnitCase cases[] = {
      {"mute, volume and 140", 2, kMuteVolume, kEffectControl, STATUS_SUCCESS, {25, 2, 3, 25}},
      {"mute and volume", 2, kMuteVolume, 0, STATUS_SUCCESS, {25, 2, 3}},
      {"volume and 140, no mute", 2, kVolume, kEffectControl, STATUS_SUCCESS, {3, 25}},
      {"volume only", 2, kVolume, 0, STATUS_SUCCESS, {3}},
      {"unit 7 with mute and 140", 7, kMuteVolume, kEffectControl, STATUS_SUCCESS, {2, 3}},
      {"none of the controls", 2, 0, 0, STATUS_INSUFFICIENT_RESOURCES, {}},
  };
  for (const UnitCase& c : cases) {
    SCOPED_TRACE(c.What);
    Uac1HalFixture device(Headset(true, 1, c.Controls, 0x0302, c.FeatureId), Options(K::Hal2R58V1));
    VendorBlock(device, c.FeatureId, c.Vendor);
    ASSERT_EQ(device.Start(), c.Start);
    if (!NT_SUCCESS(c.Start)) continue;
    std::map<ULONG, ULONG> byId;  // creation order is id order
    CUSBUnit* feature = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(c.FeatureId, &feature), STATUS_SUCCESS);
    EXPECT_NE(dynamic_cast<CUSB2R58V1FeatureUnit*>(feature), nullptr);
    ULONG count = 0;
    feature->GetSourceUnitCount(&count);
    for (ULONG i = 0; i < count; ++i) {
      UnitInterface* child = nullptr;
      ASSERT_EQ(feature->GetSourceUnit(i, &child), STATUS_SUCCESS);
      byId[child->GetUnitId()] = child->GetUnitType();
    }
    std::vector<ULONG> children;
    for (const auto& [id, type] : byId) children.push_back(type);
    EXPECT_EQ(children, c.FeatureChildren);
  }
}

struct TerminalCase {
  const char* What;
  K Kind;
  uint16_t Type;
  bool Chip;
  ULONG Index;
};

// The chip terminals answer from their one entry and ask the device nothing while they start.
TEST(Chip2R58Parse, ChipOutputTerminalsAnswerFromTheirOwnEntry) {
  const TerminalCase cases[] = {
      {"headphones", K::Hal2R58V1, 0x0302, true, 1},
      {"headphones of the J48E", K::HalQTV2R58V1J48E, 0x0302, true, 2},
      {"speaker", K::HalQTV2R58V1J48QUORA, 0x0301, true, 1},
      {"communication speaker", K::Hal2R58V1, 0x0306, true, 19},
      {"headset", K::Hal2R58V1, 0x0402, false, 0},
      {"headphones of the V2", K::Hal2R58V2, 0x0302, false, 0},
  };
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.What);
    Uac1HalFixture device(Headset(true, 1, kMuteVolume, c.Type), Options(c.Kind, 0x0D8C, 0x0326));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(3, &unit), STATUS_SUCCESS);
    auto* terminal = dynamic_cast<CUSB2R58V1OutputTerminal*>(unit);
    EXPECT_EQ(terminal != nullptr, c.Chip);
    if (terminal == nullptr) continue;
    chiptest::ExpectOneConnectedGreenEntry(terminal, c.Index);
    EXPECT_EQ(terminal->SetTerminalTypeValue(c.Index + 1), STATUS_UNSUCCESSFUL);
    for (const auto& logged : device.Device().Log())
      EXPECT_FALSE(logged.setup.value == 0x0800 && (logged.setup.index >> 8) == 3) << "asked for its type";
  }
}

// Reports the device's current terminal type as headphones.
void ReportHeadphones(Uac1HalFixture& device) {
  uac2test::Answer(device,
                   [](const testbed::SetupPacket& s) {
                     return s.requestType == 0xA1 && s.request == 0x01 && s.value == 0x0800 && (s.index >> 8) == 3;
                   },
                   {0x02, 0x03});
}

// A terminal-type interrupt re-reads the device's type: headphones, as every variant's
// headphone terminal is, keep its one entry current and its jack plugged, whichever index the
// variant's list holds for them.
TEST(Chip2R58Parse, AHeadphoneTerminalStaysPluggedAfterTheDeviceReportsHeadphones) {
  const std::pair<K, ULONG> variants[] = {
      {K::Hal2R58V1, 1}, {K::HalKZL2R58V1WQK, 1}, {K::HalQTV2R58V1J48QUORA, 1}, {K::HalQTV2R58V1J48E, 2}};
  for (const auto& [kind, index] : variants) {
    SCOPED_TRACE(int(kind));
    Uac1HalFixture device(Headset(true, 1), Options(kind, 0x0D8C, 0x0326));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    ReportHeadphones(device);
    CUSBUnit* unit = nullptr;
    ASSERT_EQ(device.HalObject()->GetUsbUnitById(3, &unit), STATUS_SUCCESS);
    auto* terminal = dynamic_cast<CUSB2R58V1OutputTerminal*>(unit);
    ASSERT_NE(terminal, nullptr);
    EXPECT_EQ(terminal->CheckUpdateUnit(5, 0, nullptr), STATUS_SUCCESS) << "a selector the class terminal ignores";
    chiptest::ExpectOneConnectedGreenEntry(terminal, index);
  }
}

// The vendor control's interrupt on unit 2 refreshes the first effect unit it created.
TEST(Chip2R58Parse, TheEffectControlsInterruptRefreshesTheFirstEffectUnit) {
  Uac1HalFixture device(Headset(true, 1), Options(K::Hal2R58V1));
  VendorBlock(device, 2, kEffectControl);
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  CUSBUnit* feature = nullptr;
  ASSERT_EQ(device.HalObject()->GetUsbUnitById(2, &feature), STATUS_SUCCESS);
  ULONG changed = 0;
  if (IsSecondBuild()) {
    EXPECT_EQ(feature->CheckUpdateUnit(140, 0, &changed), STATUS_UNSUCCESSFUL) << "no effect unit in this build";
    return;
  }
  ASSERT_EQ(feature->CheckUpdateUnit(140, 0, &changed), STATUS_SUCCESS);
  UnitInterface* unit = nullptr;
  ASSERT_EQ(device.Hal()->GetUnit(changed, &unit), STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<CUSB2R58V1EffectUnit*>(unit), nullptr);
}

}  // namespace
