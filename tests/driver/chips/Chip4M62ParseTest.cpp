// The 4M62 chip HAL's parsers: the class parsers with the 4M62 parser record, so 4M62 feature
// units with their effect unit for vendor control 140, 4M62 render streams with 7.1 render
// formats, generic capture.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <optional>

#include "chips/common/ChipRenderStream.h"
#include "chips/4m62/USB4M62Units.h"
#include "chips/ChipStreamClient.h"
#include "FirstBuildOnly.h"
#include "uac1/Uac1HalFixture.h"

namespace {

using namespace uac1test;
using Units = std::vector<std::pair<ULONG, ULONG>>;

// Headphones behind feature unit 2 (mute and volume as given), a microphone behind unit 5.
std::vector<uint8_t> Headset(uint32_t renderControls) {
  // Render path is streaming input terminal 1, feature unit 2, headphones output 3; capture path
  // is microphone 4, unit 5, streaming output 6. The render setting declares 2 channels of 16 bits
  // at 48000 and 44100 Hz, which gives the two render formats checked below; capture declares one
  // channel at 48000 Hz.
  return UacDescriptorBuilder()
      .AcInterface(0)
      .InputTerminal(1, 0x0101, 2).FeatureUnit(2, 1, {renderControls}).OutputTerminal(3, 0x0302, 2)
      .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).OutputTerminal(6, 0x0101, 5)
      .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000, 44100})
      .IsoEndpoint(0x01, 196, 0x81)
      .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
      .Build();
}

// Unit 2's memory space holds a vendor control block whose master entry reports control 140,
// and the chip takes and answers that control's vendor requests.
std::optional<testbed::ControlResult> VendorBlock(const testbed::SetupPacket& setup, std::span<uint8_t> data) {
  // Matches requests of any of the four class or vendor types, in either direction, to control
  // 0x8C (140) on entity 2. Request 0x85 is left out here because the memory read below uses it.
  const bool vendorSwitch = (setup.requestType == 0x21 || setup.requestType == 0xA1 ||
                             setup.requestType == 0x41 || setup.requestType == 0xC1) &&
                            setup.request != 0x85 && (setup.value >> 8) == 0x8C && (setup.index >> 8) == 2;
  if (vendorSwitch) {
    // An IN read of the switch always answers 0; an OUT write is acknowledged with at most one
    // byte moved.
    if (setup.IsIn() && !data.empty()) data[0] = 0;
    return testbed::ControlResult{testbed::ControlStatus::Ok, uint32_t(std::min<size_t>(data.size(), 1)), 0};
  }
  // Class IN request 0x85 to entity 2 is the memory read of unit 2's vendor control block;
  // anything else returns nullopt.
  const bool getMem = setup.requestType == 0xA1 && setup.request == 0x85 && (setup.index >> 8) == 2;
  if (!getMem) return std::nullopt;
  // The block is 21 bytes, all zero except bytes 16, 18 and 20.
  std::vector<uint8_t> block(21, 0);
  block[16] = 21;
  block[18] = 2;
  block[20] = 0x08;  // bit 11: control 140
  // A read at value 0x0010 gets only bytes 16 and 17, that is {21, 0}; any other value gets the
  // whole 21-byte block.
  const std::vector<uint8_t> answer =
      setup.value == 0x0010 ? std::vector<uint8_t>{block[16], block[17]} : block;
  // Moves no more than the host's buffer holds and reports that count, so a 2-byte read of the
  // whole block moves 2.
  const size_t moved = std::min(answer.size(), data.size());
  std::copy(answer.begin(), answer.begin() + moved, data.begin());
  return testbed::ControlResult{testbed::ControlStatus::Ok, uint32_t(moved), 0};
}

std::unique_ptr<Uac1HalFixture> Device4M62(uint32_t renderControls) {
  // The handler is added before Start because the parser reads the block while starting.
  auto device = std::make_unique<Uac1HalFixture>(Headset(renderControls), TestDeviceOptions{.Hal = UsbHalKind::Hal4M62});
  device->Device().AddRequestHandler(VendorBlock);
  return device;
}

// Sums the counts of every outstanding pool allocation that carries the given tag.
uint64_t Outstanding(ULONG tag) {
  uint64_t blocks = 0;
  for (const auto& usage : platform::OutstandingPool())
    if (usage.tag == tag) blocks += usage.count;
  return blocks;
}

TEST(Chip4M62Parse, FeatureUnitsCarryTheEffectUnitForControl140) {
  SKIP_IN_SECOND_BUILD("the second build gives control 140 a feature control of its own");
  auto device = Device4M62(Mute | Volume);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  // input terminal, mute, volume, the effect unit, headphones; the microphone side as generic
  EXPECT_EQ(device->HalUnits(), (Units{{0, 0}, {1, 2}, {2, 3}, {3, 25}, {4, 1}, {5, 0}, {6, 2}, {7, 3}, {8, 1}}));
  // The render engine sees HAL units 4, 1, 2, 3 and 0, so the effect unit (type 25) sits on the
  // render path.
  EXPECT_EQ(device->EngineUnits(0), (Units{{4, 1}, {1, 2}, {2, 3}, {3, 25}, {0, 0}}));
  // Checked as a lower bound, since other allocations may carry the same tag.
  EXPECT_GE(Outstanding(kTag4M62), 3u) << "mute, volume and the effect unit";
  UnitInterface* unit = nullptr;
  ASSERT_EQ(device->Hal()->GetUnit(3, &unit), STATUS_SUCCESS);
  PVOID dsp = nullptr;
  ASSERT_EQ(unit->QueryInterface(IID_DspUnitInterface, &dsp), STATUS_SUCCESS);
  // Only the interface's presence is checked; the reference is released at once because the HAL
  // keeps the unit.
  static_cast<DspUnitInterface*>(dsp)->Release();
}

TEST(Chip4M62Parse, RenderStreamsAre4M62StreamsWithSevenOneFormatsAndCaptureStaysGeneric) {
  auto device = Device4M62(Mute | Volume);
  ASSERT_EQ(device->Start(), STATUS_SUCCESS);
  StreamEngineBaseInterface* render = nullptr;
  StreamEngineBaseInterface* capture = nullptr;
  ASSERT_EQ(device->Hal()->GetStreamEngine(0, &render), STATUS_SUCCESS);
  ASSERT_EQ(device->Hal()->GetStreamEngine(1, &capture), STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<CUSB4M62Render*>(render), nullptr);
  EXPECT_EQ(dynamic_cast<CUSB4M62Render*>(capture), nullptr);
  for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(0)) {
    // Eight channels even though the render setting declares two; 8 channels of 2 bytes give 16
    // bytes per frame, so 48000 Hz is 768000 bytes per second.
    EXPECT_EQ(format.Format.nChannels, 8);
    EXPECT_EQ(format.dwChannelMask, 0x63Fu);
    EXPECT_EQ(format.Format.nBlockAlign, 16);
    EXPECT_EQ(format.Format.nAvgBytesPerSec, format.Format.nSamplesPerSec * 16);
  }
  // One 7.1 format for each of the two declared rates.
  EXPECT_EQ(device->EngineFormats(0).size(), 2u);
  for (const WAVEFORMATEXTENSIBLE& format : device->EngineFormats(1)) EXPECT_EQ(format.Format.nChannels, 1);
}

TEST(Chip4M62Parse, AFeatureUnitWithoutMuteFailsTheParseWhateverElseItHas) {
  auto device = Device4M62(Volume);
  // Volume alone, with no mute, makes Start fail with STATUS_INSUFFICIENT_RESOURCES.
  EXPECT_EQ(device->Start(), STATUS_INSUFFICIENT_RESOURCES);
}

TEST(Chip4M62Parse, PlaysTheFirstTwoChannelsOfEveryFrameToTheDeviceBehindTheLimiter) {
  Uac1HalFixture device(Headset(Mute | Volume), TestDeviceOptions{.Hal = UsbHalKind::Hal4M62});
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  StreamEngineInterface* stream = device.EngineStream(0);
  ASSERT_NE(stream, nullptr);
  const WAVEFORMATEXTENSIBLE format = device.EngineFormats(0).front();
  chiptest::PatternClient client;
  chiptest::RunPatternClient(stream, client, format, 2, 200);
  const std::vector<uint8_t> bytes = device.Device().Endpoints().Recorded(0x01).bytes;
  // The endpoint carries two 16-bit channels, 4 bytes a frame, so this asks for at least 4800
  // frames, 100 ms at 48000 Hz.
  ASSERT_GE(bytes.size(), 4 * 4800u);
  // Below its ceiling the limiter passes every sample as it is, a look-ahead later.
  EXPECT_EQ(chiptest::FirstWrongPair(bytes, format, EffectBlockProcessor::kLatencyFrames), std::nullopt);
  device.Stop();
}

}  // namespace
