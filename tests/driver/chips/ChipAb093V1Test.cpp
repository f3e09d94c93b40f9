// The Ab093V1 family's parsers on virtual UAC1 headsets: which class each descriptor becomes
// (unit 2's feature unit with its effect unit first, the 4M62 one elsewhere, the fixed
// terminals for microphones, speakers and headphones, the class terminal for the rest), the
// 4M62 streams, the customer variants' silent selectors, and unit 2's volume floored to the
// device's grid on either side of zero.
#include <gtest/gtest.h>
#include <testing/platform.h>

#include <map>
#include <optional>

#include "chips/common/ChipRenderStream.h"
#include "FirstBuildOnly.h"
#include "chips/4m62/USB4M62Units.h"
#include "chips/ab093v1/USBAb093V1Units.h"
#include "chips/ChipTerminalChecks.h"
#include "uac1/Uac1HalFixture.h"
#include "uac2/Uac2TestSupport.h"

namespace {

using namespace uac1test;
using K = UsbHalKind;

constexpr LONG kDb = 65536;
constexpr uint8_t kSelectorId = 7;

// Headphones (or outputType) behind feature unit featureId, a microphone behind unit 5 and a
// selector.
std::vector<uint8_t> Headset(uint32_t renderControls, uint16_t outputType = 0x0302, uint8_t featureId = 2) {
  return UacDescriptorBuilder()
      .AcInterface(0)
      .InputTerminal(1, 0x0101, 2).FeatureUnit(featureId, 1, {renderControls}).OutputTerminal(3, outputType, featureId)
      .InputTerminal(4, 0x0201, 1).FeatureUnit(5, 4, {Mute | Volume}).SelectorUnit(kSelectorId, {5})
      .OutputTerminal(6, 0x0101, kSelectorId)
      .AsInterface(1, 0).AsInterface(1, 1, 2).AsGeneral(1).FormatTypeI(2, 2, 16, {48000})
      .IsoEndpoint(0x01, 196, 0x81)
      .AsInterface(2, 0).AsInterface(2, 1).AsGeneral(6).FormatTypeI(1, 2, 16, {48000}).IsoEndpoint(0x82, 98)
      .Build();
}

// Unit's memory holds a vendor block that reports control 140 on its master entry, with the
// length field given; the chip answers the switch itself.
void VendorBlock(Uac1HalFixture& device, uint8_t unit, uint8_t lengthField) {
  device.Device().AddRequestHandler(
      [unit, lengthField](const testbed::SetupPacket& s, std::span<uint8_t> data) -> std::optional<testbed::ControlResult> {
        if ((s.index >> 8) != unit) return std::nullopt;
        if ((s.value >> 8) == 0x8C && s.request != 0x85) {
          if (s.IsIn() && !data.empty()) data[0] = 0;
          return testbed::ControlResult{testbed::ControlStatus::Ok, uint32_t(std::min<size_t>(data.size(), 1)), 0};
        }
        if (s.requestType != 0xA1 || s.request != 0x85) return std::nullopt;
        std::vector<uint8_t> block(21, 0);
        block[16] = lengthField;
        block[18] = 2;
        block[20] = 0x08;  // bit 11: control 140
        const std::vector<uint8_t> answer = s.value == 0x0010 ? std::vector<uint8_t>{21, 0} : block;
        const size_t moved = std::min(answer.size(), data.size());
        std::copy(answer.begin(), answer.begin() + moved, data.begin());
        return testbed::ControlResult{testbed::ControlStatus::Ok, uint32_t(moved), 0};
      });
}

TestDeviceOptions Options(K kind) {
  TestDeviceOptions options;
  options.Strings = {};
  options.Hal = kind;
  return options;
}

CUSBUnit* UsbUnit(Uac1HalFixture& device, ULONG id) {
  CUSBUnit* unit = nullptr;
  EXPECT_EQ(device.HalObject()->GetUsbUnitById(id, &unit), STATUS_SUCCESS);
  return unit;
}

// The topology units a descriptor unit created, in creation (id) order.
std::vector<UnitInterface*> Children(CUSBUnit* unit) {
  std::map<ULONG, UnitInterface*> byId;
  ULONG count = 0;
  unit->GetSourceUnitCount(&count);
  for (ULONG i = 0; i < count; ++i) {
    UnitInterface* child = nullptr;
    if (NT_SUCCESS(unit->GetSourceUnit(i, &child))) byId[child->GetUnitId()] = child;
  }
  std::vector<UnitInterface*> children;
  for (const auto& [id, child] : byId) children.push_back(child);
  return children;
}

enum class Effect { None, Family, FourM62 };

Effect EffectOf(UnitInterface* unit) {
  if (dynamic_cast<CUSBAb093V1EffectUnit*>(unit) != nullptr) return Effect::Family;
  if (dynamic_cast<CUSB4M62EffectUnit*>(unit) != nullptr) return Effect::FourM62;
  return Effect::None;
}

struct FeatureCase {
  const char* What;
  uint8_t FeatureId;
  uint32_t Controls;
  uint8_t VendorLength;  // 0: no vendor block
  NTSTATUS Start;
  std::vector<ULONG> Types;  // of the feature unit's units, in creation order
  std::vector<Effect> Effects;
};

TEST(ChipAb093V1Parse, FeatureUnitsGetTheirClassAndEffectUnitsByIdAndControls) {
  SKIP_IN_SECOND_BUILD("the second build gives every control a feature control of its own");
  const FeatureCase cases[] = {
      {"unit 2 with mute, volume and 140", 2, Mute | Volume, 21, STATUS_SUCCESS, {25, 2, 3, 25},
       {Effect::Family, Effect::None, Effect::None, Effect::FourM62}},
      {"unit 2 with mute and volume", 2, Mute | Volume, 0, STATUS_SUCCESS, {25, 2, 3},
       {Effect::Family, Effect::None, Effect::None}},
      {"a vendor block without a length", 2, Mute | Volume, 1, STATUS_SUCCESS, {25, 2, 3},
       {Effect::Family, Effect::None, Effect::None}},
      {"unit 8 with mute and 140", 8, Mute | Volume, 21, STATUS_SUCCESS, {2, 3, 25},
       {Effect::None, Effect::None, Effect::FourM62}},
      {"unit 2 without mute", 2, Volume, 21, STATUS_INSUFFICIENT_RESOURCES, {}, {}},
  };
  for (const FeatureCase& c : cases) {
    SCOPED_TRACE(c.What);
    Uac1HalFixture device(Headset(c.Controls, 0x0302, c.FeatureId), Options(K::HalAb093V1));
    // A length field of 1 is read as 21 by the length request and as 0 in the block itself.
    if (c.VendorLength != 0) VendorBlock(device, c.FeatureId, c.VendorLength == 1 ? 0 : c.VendorLength);
    ASSERT_EQ(device.Start(), c.Start);
    if (!NT_SUCCESS(c.Start)) continue;
    CUSBUnit* feature = UsbUnit(device, c.FeatureId);
    EXPECT_EQ(dynamic_cast<CAb093V1FeatureUnit*>(feature) != nullptr, c.FeatureId == 2);
    EXPECT_NE(dynamic_cast<CUSB10FeatureUnit*>(feature), nullptr);
    std::vector<ULONG> types;
    std::vector<Effect> effects;
    for (UnitInterface* child : Children(feature)) {
      types.push_back(child->GetUnitType());
      effects.push_back(EffectOf(child));
    }
    EXPECT_EQ(types, c.Types);
    EXPECT_EQ(effects, c.Effects);
  }
}

struct TerminalCase {
  uint16_t Type;
  bool Chip;
  ULONG Index;
};

// Speakers and headphones answer from their one entry with a green jack and ask the device
// nothing; other output types are class terminals and the walk goes on.
TEST(ChipAb093V1Parse, OutputTerminalsOfTheFamilysTypesAnswerFromTheirOwnEntry) {
  const TerminalCase cases[] = {{0x0302, true, 2}, {0x0301, true, 1}, {0x0402, false, 0}};
  for (const TerminalCase& c : cases) {
    SCOPED_TRACE(c.Type);
    Uac1HalFixture device(Headset(Mute | Volume, c.Type), Options(K::HalJVR093V1WQK));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    EXPECT_NE(dynamic_cast<CUSB093V1InputTerminal*>(UsbUnit(device, 4)), nullptr);
    auto* terminal = dynamic_cast<CUSB093V1OutputTerminal*>(UsbUnit(device, 3));
    EXPECT_EQ(terminal != nullptr, c.Chip);
    if (terminal == nullptr) continue;
    chiptest::ExpectOneConnectedGreenEntry(terminal, c.Index);
    for (const auto& logged : device.Device().Log())
      EXPECT_NE(logged.setup.index >> 8, 3) << "the terminal asked the device " << logged.setup.value;
  }
}

// A terminal-type interrupt runs the class terminal's update: whatever type the device then
// reports, the terminal's own type, and so its plugged jack, stay as they were.
TEST(ChipAb093V1Parse, ATerminalTypeInterruptLeavesTheOwnTypeAndItsJack) {
  Uac1HalFixture device(Headset(Mute | Volume, 0x0301), Options(K::HalJVR093V1WQK));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  uac2test::Answer(
      device, [](const testbed::SetupPacket& s) { return (s.requestType & 0x80) != 0 && (s.index >> 8) == 3; },
      {0x02, 0x03});
  auto* terminal = dynamic_cast<CUSB093V1OutputTerminal*>(UsbUnit(device, 3));
  ASSERT_NE(terminal, nullptr);
  terminal->CheckUpdateUnit(0, 0, nullptr);
  chiptest::ExpectOneConnectedGreenEntry(terminal, 1);
}

TEST(ChipAb093V1Parse, RendersSevenOneOnThe4M62StreamAndCapturesOnTheClassStream) {
  Uac1HalFixture device(Headset(Mute | Volume), Options(K::HalCalvane093V1));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  StreamEngineBaseInterface* engine = nullptr;
  ASSERT_EQ(device.Hal()->GetStreamEngine(0, &engine), STATUS_SUCCESS);
  EXPECT_NE(dynamic_cast<CUSB4M62Render*>(engine), nullptr);
  for (const WAVEFORMATEXTENSIBLE& format : device.EngineFormats(0)) {
    EXPECT_EQ(format.Format.nChannels, 8);
    EXPECT_EQ(format.dwChannelMask, 0x63Fu);
  }
  ASSERT_EQ(device.Hal()->GetStreamEngine(1, &engine), STATUS_SUCCESS);
  EXPECT_EQ(dynamic_cast<CUSB4M62Render*>(engine), nullptr);
  EXPECT_NE(dynamic_cast<CUSBStream10Capture*>(engine), nullptr);
}

// The customer variants' selector succeeds without a request; the family's own sends it.
TEST(ChipAb093V1Parse, OnlyTheCustomerVariantsSelectorsLeaveTheDeviceAlone) {
  for (K kind : {K::HalAb093V1, K::HalCalvane093V1, K::HalJVR093V1WQK}) {
    SCOPED_TRACE(UsbHalClass(kind).Name);
    const bool silent = kind != K::HalAb093V1;
    Uac1HalFixture device(Headset(Mute | Volume), Options(kind));
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    CUSBUnit* unit = UsbUnit(device, kSelectorId);
    EXPECT_EQ(dynamic_cast<CUSB093V1SelectorUnit*>(unit) != nullptr, silent);
    const size_t before = device.Device().Log().size();
    auto* selector = dynamic_cast<SelectorInterface*>(unit);
    ASSERT_NE(selector, nullptr);
    const NTSTATUS status = selector->SetSelectorValue(1);
    if (silent) {
      EXPECT_EQ(status, STATUS_SUCCESS);
    }
    EXPECT_EQ(device.Device().Log().size() > before, !silent);
  }
}

// --- unit 2's volume ---

// Unit 2's volume sub-unit (the HAL keeps it).
VolumeInterface* VolumeOf(Uac1HalFixture& device) {
  for (UnitInterface* child : Children(UsbUnit(device, 2))) {
    PVOID face = nullptr;
    if (child->GetUnitType() == kUnitVolume && NT_SUCCESS(child->QueryInterface(IID_VolumeInterface, &face))) {
      static_cast<VolumeInterface*>(face)->Release();
      return static_cast<VolumeInterface*>(face);
    }
  }
  return nullptr;
}

struct VolumeCase {
  int16_t Resolution;  // on the wire, 1/256 dB
  LONG Requested;
  LONG Sent;
  LONG Cached;
};

// floor(v / r) x r on either side of zero, the request cached; no rounding without a step.
TEST(ChipAb093V1Volume, FloorsToTheGridOnEitherSideOfZeroAndKeepsTheRequest) {
  SKIP_IN_SECOND_BUILD("the second build gives volume a feature control of its own");
  const VolumeCase cases[] = {
      {1, -769, -1024, -769}, {1, -768, -768, -768},      {1, 768, 768, 768},         {1, 769, 768, 769},
      {1, 255, 0, 255},       {1, 0, 0, 0},               {1, 20 * kDb, 12 * kDb, 12 * kDb},
      {1, -61 * kDb, -60 * kDb, -60 * kDb},               {1, LONG(0x80000000), LONG(0x80000000), LONG(0x80000000)},
      // A step of 4/256 dB; none of 0 or below, where only the wire's 1/256 dB remains.
      {4, 1500, 1024, 1500},  {4, -1500, -2048, -1500},   {0, 1500, 1280, 1500},      {-4, 1500, 1280, 1500},
  };
  for (const VolumeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.Resolution) + " " + std::to_string(c.Requested));
    Uac1HalFixture device(Headset(Mute | Volume), Options(K::HalAb093V1));
    const auto range = [](uint8_t request) {
      return [request](const testbed::SetupPacket& s) {
        return s.requestType == 0xA1 && s.request == request && (s.value >> 8) == 2 && (s.index >> 8) == 2;
      };
    };
    device.Device().Script({.match = range(0x83), .action = testbed::RequestScript::Action::Answer, .data = {0x00, 12}});
    device.Device().Script({.match = range(0x84),
                            .action = testbed::RequestScript::Action::Answer,
                            .data = {uint8_t(c.Resolution), uint8_t(uint16_t(c.Resolution) >> 8)}});
    ASSERT_EQ(device.Start(), STATUS_SUCCESS);
    VolumeInterface* volume = VolumeOf(device);
    ASSERT_NE(volume, nullptr);
    ASSERT_EQ(volume->SetVolumeValue(0, c.Requested), STATUS_SUCCESS);
    std::optional<LONG> sent;
    for (const testbed::RequestLogEntry& entry : device.Device().Log()) {
      if (entry.setup.requestType == 0x21 && entry.setup.request == 0x01 && entry.setup.value == 0x0200 &&
          (entry.setup.index >> 8) == 2 && entry.data.size() == 2) {
        const int16_t raw = int16_t(entry.data[0] | (entry.data[1] << 8));
        sent = raw == int16_t(0x8000) ? LONG(0x80000000) : LONG(raw) * 256;
      }
    }
    EXPECT_EQ(sent, c.Sent);
    LONG cached = 0;
    EXPECT_EQ(volume->GetVolumeValue(0, &cached), STATUS_SUCCESS);
    EXPECT_EQ(cached, c.Cached);
  }
}

// A refused value is returned and leaves the cached one.
TEST(ChipAb093V1Volume, ADeviceRefusalIsReturnedAndKeepsTheValue) {
  SKIP_IN_SECOND_BUILD("the second build gives volume a feature control of its own");
  Uac1HalFixture device(Headset(Mute | Volume), Options(K::HalAb093V1));
  ASSERT_EQ(device.Start(), STATUS_SUCCESS);
  VolumeInterface* volume = VolumeOf(device);
  ASSERT_NE(volume, nullptr);
  ASSERT_EQ(volume->SetVolumeValue(0, -4 * kDb), STATUS_SUCCESS);
  device.Device().Script({.match = [](const testbed::SetupPacket& s) {
                            return s.requestType == 0x21 && s.request == 0x01 && (s.value >> 8) == 2;
                          },
                          .action = testbed::RequestScript::Action::Stall,
                          .data = {}});
  EXPECT_FALSE(NT_SUCCESS(volume->SetVolumeValue(0, -9 * kDb)));
  LONG cached = 0;
  EXPECT_EQ(volume->GetVolumeValue(0, &cached), STATUS_SUCCESS);
  EXPECT_EQ(cached, -4 * kDb);
}

}  // namespace
